#pragma once

#include <mutex>

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSQvxExport.h"

class KOSQvxPowerIOURLCachedConnection;
class KOSVVSURLConnection;

// The shared place where the open connection of one or more URL usage
// contexts lives. Reference counted and meant for the heap; when it owns its
// connection it destroys it with itself or when a new one replaces it. Its
// two fields are guarded by a mutex of its own, since contexts that share a
// holder each have their own mutex; a connection handed out stays valid only
// while nobody replaces an owned one.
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
  // Forgets the connection without destroying it.
  void ReInit();

 private:
  friend class KOSQvxCioUrlUsageCtx;

  // Destroys the current connection when it is owned, then holds iConnection
  // (owned when iOwned).
  void SetConnection(KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned);

  mutable std::mutex _mutex;
  KOSQvxPowerIOURLCachedConnection* _pConnection = nullptr;  // guarded by _mutex
  bool _owned = true;                                        // guarded by _mutex
};
