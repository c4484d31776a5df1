#pragma once

#include <memory>
#include <mutex>

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSQvxExport.h"

class KOSQvxPowerIOURLCachedConnection;
class KOSVVSURLConnection;

// The shared place where the open connection of one or more URL usage
// contexts lives. Reference counted and meant for the heap. An owned
// connection is held through a shared reference: holders that own the same
// connection (a copy, or contexts that share one cached file) keep it alive
// together and the last one to let it go destroys it. Its fields are guarded
// by a mutex of its own, since contexts that share a holder each have their
// own mutex; a connection handed out stays valid only while nobody replaces
// an owned one.
class KOSQVX_EXPORT KOSQvxVVSURLConnectionHolder : public KOSBaseUnknown {
  KOS_DECLARE_CLASS
 public:
  // Empty, owning what it will hold.
  KOSQvxVVSURLConnectionHolder() = default;
  // Names the same connection as iOther, with the same ownership.
  KOSQvxVVSURLConnectionHolder(const KOSQvxVVSURLConnectionHolder& iOther);
  // Destroys an owned connection; a holder destroyed other than through its
  // last Release logs "QVS_KOSQvxCioUrlUsageCtx_2" once.
  ~KOSQvxVVSURLConnectionHolder() override;

  // S_OK and the connection (no copy; the holder keeps it); E_FAIL with
  // oConnection untouched when there is none.
  HRESULT GetConnection(KOSVVSURLConnection*& oConnection) const;
  // Forgets the connection without destroying it: an owned one that no
  // other holder owns is left alive (its destruction is the caller's).
  void ReInit();

 private:
  friend class KOSQvxCioUrlUsageCtx;

  // Lets the current connection go (destroyed when this was its last owner),
  // then holds iConnection (owned when iOwned; an owned connection that
  // other holders own already is shared with them).
  void SetConnection(KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned);
  // Holds iConnection as one more owner of it.
  void SetSharedConnection(std::shared_ptr<KOSQvxPowerIOURLCachedConnection> iConnection);

  mutable std::mutex _mutex;
  KOSQvxPowerIOURLCachedConnection* _pConnection = nullptr;  // guarded by _mutex
  // The owning reference of an owned connection, empty otherwise.
  std::shared_ptr<KOSQvxPowerIOURLCachedConnection> _shared;  // guarded by _mutex
  bool _owned = true;                                          // guarded by _mutex
};
