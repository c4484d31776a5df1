#pragma once

#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSVVSUrlAndStreamManager.h"

// A connection on a cached stream: the vault library's connection on the
// cache URL, with the resource reference of the stream it reads. One thread
// at a time, like any connection.
class KOSQVX_EXPORT KOSQvxPowerIOURLCachedConnection : public KOSVVSURLConnection {
 public:
  explicit KOSQvxPowerIOURLCachedConnection(const KOSQvxResourceReference& iReference) : _reference(iReference) {}
  KOSQvxPowerIOURLCachedConnection(const KOSQvxPowerIOURLCachedConnection& iOther) = default;
  ~KOSQvxPowerIOURLCachedConnection() override;

  // A new copy that the caller deletes; null when it cannot be allocated.
  KOSVVSURLConnection* Clone() const override;
  using KOSVVSURLConnection::Clone;

  const KOSQvxResourceReference& GetResourceReference() const { return _reference; }

 private:
  KOSQvxResourceReference _reference;  // of the cached stream
};
