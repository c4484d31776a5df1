#pragma once

#include <cstdint>
#include <optional>

#include "KOSAsyncFuture.h"
#include "KOSHResult.h"
#include "KOSIID.h"
#include "KOSPlxArray.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

// One stream that a downloader could not copy: its vault URL and a text for
// the caller.
struct KOSVVSStreamDownloadError {
  KOSVVSUrl _Url;
  KOSUnicodeString _Error;
};

// A stream downloader of the library "KOSAsyncStreamFoundation", one per URL
// protocol, found through its function "GetAsyncStreamDownloaderImpl"
// (KOSGetAsyncStreamDownloaderImpl below), which gives one reference or
// null. Shared by every packet and load: usable from any thread. The
// interface is abstract so that the library needs none of this system's code.
class KOSIVVSMassiveCopyAsync {
 public:
  using CopyFuture = KOSAsyncFuture<KOSPlxArray<KOSVVSStreamDownloadError>, std::int32_t>;

  virtual HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

  // Copies iSources[i] to iDestinations[i]. The future completes once, from
  // any thread: its value names every stream not copied; every other one is
  // at its destination, and a checkout cancelled meanwhile is registered
  // under iTransfer before it completes. Its error means no stream of the
  // call is usable.
  virtual CopyFuture CopyStreamsAsync(const KOSPlxArray<KOSVVSUrl>& iSources,
                                      const KOSPlxArray<KOSVVSUrl>& iDestinations, KOSUuid iTransfer, bool iFlag,
                                      KOSPlxSR<KOSIAsyncExecutor> iExecutor,
                                      std::optional<KOSUnicodeString> iTraceDirectory) = 0;

 protected:
  virtual ~KOSIVVSMassiveCopyAsync() = default;
};

// The type of "GetAsyncStreamDownloaderImpl": the downloader of the protocol
// text (UTF-8, "wpt" or "broda") with one reference, or null.
using KOSGetAsyncStreamDownloaderImpl = KOSIVVSMassiveCopyAsync* (*)(const char* iProtocol);
