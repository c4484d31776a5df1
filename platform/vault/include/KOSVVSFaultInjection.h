#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

// Faults planted on transfers of chosen URLs, for tests. A fault applies to a
// transfer whose source or target is the URL. Faults come from Set, and in a
// process started with "KOS_VVS_FAULT_FILE" naming a file, from its lines
// "<URL text>\t<kind>[\t<argument>]" (read once): kinds "fail" (argument: the
// code, hex), "truncate" (bytes kept), "delay" (milliseconds), "cancel",
// "cancel_fallback" (argument: the transaction UUID, optional). Any thread.
class KOSVVSFaultInjection {
 public:
  enum class Kind { None, Fail, Truncate, Delay, Cancel, CancelWithFallback };
  struct Fault {
    Kind kind = Kind::None;
    std::int64_t argument = 0;  // the code, the bytes kept or the milliseconds
    // A cancel under a transaction is registered as a cancelled checkout of
    // it (see SetCanceledCheckoutRegistrar) and is then no failure of the
    // download; a null one fails the download with E_ABORT.
    KOSUuid transaction{KOSUuid::Null()};
  };

  KOSVVSFaultInjection() = delete;
  static void Set(const KOSVVSUrl& iUrl, const Fault& iFault);
  static void Clear();
  // The fault of iUrl (kind None when there is none).
  static Fault Get(const KOSVVSUrl& iUrl);

  // Where a download registers the checkouts it cancelled under a
  // transaction: once per transaction and download, the source URLs
  // cancelled outright, then those cancelled with a fallback, in transfer
  // order. The cache library installs its registry when it is loaded;
  // without one a cancel under a transaction fails like any other.
  using CanceledCheckoutRegistrar = HRESULT (*)(const KOSUuid& iTransactionId,
                                                const KOSPlxArray<KOSVVSUrl>& iFullyCanceled,
                                                const KOSPlxArray<KOSVVSUrl>& iCanceledWithFallback);
  static void SetCanceledCheckoutRegistrar(CanceledCheckoutRegistrar iRegistrar);

  // The transfers that downloads, uploads and copies of this process have
  // tried so far.
  static std::uint64_t GetTransferCount();
};
