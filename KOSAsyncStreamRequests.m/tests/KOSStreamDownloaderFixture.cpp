// Inert stream downloaders of the test stand-in of "KOSAsyncStreamFoundation":
// one per protocol ("wpt", "broda"), counted, copying nothing (their copy
// gives an empty future). The variable "KOS_TEST_NULL_DOWNLOADER" names a
// protocol whose downloader is null. Uses none of the system's code.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "KOSIVVSMassiveCopyAsync.h"

namespace {

class InertDownloader final : public KOSIVVSMassiveCopyAsync {
 public:
  HRESULT QueryInterface(const KOSIID&, void** oInterface) override
  {
    if (oInterface) *oInterface = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return ++_refs; }
  std::uint32_t Release() override
  {
    const std::uint32_t left = --_refs;
    if (left == 0) delete this;
    return left;
  }
  CopyFuture CopyStreamsAsync(const KOSPlxArray<KOSVVSUrl>&, const KOSPlxArray<KOSVVSUrl>&, KOSUuid, bool,
                              KOSPlxSR<KOSIAsyncExecutor>, std::optional<KOSUnicodeString>) override
  {
    return CopyFuture();
  }

 private:
  std::atomic<std::uint32_t> _refs{0};
};

}  // namespace

extern "C" __attribute__((visibility("default"))) KOSIVVSMassiveCopyAsync* GetAsyncStreamDownloaderImpl(
    const char* iProtocol)
{
  if (iProtocol == nullptr || (std::strcmp(iProtocol, "wpt") != 0 && std::strcmp(iProtocol, "broda") != 0))
    return nullptr;
  const char* nullOne = std::getenv("KOS_TEST_NULL_DOWNLOADER");
  if (nullOne != nullptr && std::strcmp(nullOne, iProtocol) == 0) return nullptr;
  KOSIVVSMassiveCopyAsync* downloader = new InertDownloader();
  downloader->AddRef();
  return downloader;
}
