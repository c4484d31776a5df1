#pragma once

#include <unordered_map>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSVVSUrl.h"

class KOSQvxPowerIOURLCachedConnection;

// The loading contexts of one asynchronous load that wait for the cached
// connection of another context of the same vault URL, in registration
// order, one reference each. Entries stay until the dictionary goes. Used
// while "QVX_LISTOFSHAREDFILE" is set. One thread at a time (the load's).
class KOSQvxSharedFileDico {
 public:
  KOSQvxSharedFileDico() = default;
  KOSQvxSharedFileDico(const KOSQvxSharedFileDico&) = delete;
  KOSQvxSharedFileDico& operator=(const KOSQvxSharedFileDico&) = delete;

  // Appends iContext (null: fatal check "pLoadingContext") to iUrl's waiters.
  // S_OK.
  HRESULT AddContext(const KOSVVSUrl& iUrl, KOSQvxCioUrlUsageCtx* iContext);
  // Whether some context waits for iUrl's connection.
  bool HasWaiters(const KOSVVSUrl& iUrl) const { return _waiters.count(iUrl) != 0; }
  // Gives iConnection (null: fatal check "pConnection") to every waiter of
  // iUrl, in order, each holder becoming one more owner of it, so that it
  // lives until the last holder lets it go. The last installation's result;
  // 0x80004005 when iUrl has no waiter; 0x80070057 and nothing installed for
  // a connection that no holder owns (there is no reference to share).
  HRESULT ShareConnection(KOSQvxPowerIOURLCachedConnection* iConnection, const KOSVVSUrl& iUrl);

 private:
  std::unordered_map<KOSVVSUrl, std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>>> _waiters;
};
