#pragma once

#include <memory>

#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSVVSUrlAndStreamManager.h"

// A connection on a cached stream: the vault library's connection on the
// cache URL, with the resource reference of the stream it reads. One thread
// at a time, like any connection. The holders that own it share one
// reference to it (weak_from_this finds it).
class KOSQVX_EXPORT KOSQvxPowerIOURLCachedConnection
    : public KOSVVSURLConnection,
      public std::enable_shared_from_this<KOSQvxPowerIOURLCachedConnection> {
 public:
  explicit KOSQvxPowerIOURLCachedConnection(const KOSQvxResourceReference& iReference) : _reference(iReference) {}
  // A copy is a connection of its own, owned by nobody yet.
  KOSQvxPowerIOURLCachedConnection(const KOSQvxPowerIOURLCachedConnection& iOther)
      : KOSVVSURLConnection(iOther), std::enable_shared_from_this<KOSQvxPowerIOURLCachedConnection>(),
        _reference(iOther._reference)
  {
  }
  ~KOSQvxPowerIOURLCachedConnection() override;

  // A new copy that the caller deletes; null when it cannot be allocated.
  KOSVVSURLConnection* Clone() const override;
  using KOSVVSURLConnection::Clone;

  const KOSQvxResourceReference& GetResourceReference() const { return _reference; }

 private:
  KOSQvxResourceReference _reference;  // of the cached stream
};
