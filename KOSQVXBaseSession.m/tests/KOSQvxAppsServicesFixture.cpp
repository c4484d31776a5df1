// Stands in for the applications-services library: its instance records
// every request (operation and arguments) and answers a code of its own per
// operation; the test program reads the record through KOSTestAppsCalls.
#include <atomic>
#include <mutex>
#include <string>

#include "KOSQvxAppsAccess.h"

namespace {

std::mutex sMutex;
std::string sRecord;  // guarded by sMutex; one line per request
std::atomic<int> sLookups{0};

std::string Pointer(const void* iPointer) { return std::to_string(reinterpret_cast<std::uintptr_t>(iPointer)); }

std::string List(const KOSListValKOSUnicodeString& iList)
{
  std::string text;
  // ASCII names only: this library holds no copy of the text functions.
  for (const KOSUnicodeString& item : iList) {
    if (!text.empty()) text += ",";
    for (char16_t unit : item.Units()) text += static_cast<char>(unit);
  }
  return text;
}

void Record(const std::string& iLine)
{
  std::lock_guard lock(sMutex);
  sRecord += iLine + "\n";
}

class Services final : public KOSIQvxAppsServices {
 public:
  HRESULT GetAvailableApps(KOSQvxAppsInfosCB* iCallback, RefreshMode iMode, KOSQvxAppsProvider* iProvider) override
  {
    Record("apps " + Pointer(iCallback) + " " + std::to_string(iMode) + " " + Pointer(iProvider));
    return 11;
  }
  HRESULT GetAppsResources(const KOSListValKOSUnicodeString& iNames, KOSQvxAppsResourcesCB* iCallback,
                           unsigned char iFlag, RefreshMode iMode, KOSQvxAppsProvider* iProvider) override
  {
    Record("resources " + List(iNames) + " " + Pointer(iCallback) + " " + std::to_string(iFlag) + " " +
           std::to_string(iMode) + " " + Pointer(iProvider));
    return 12;
  }
  HRESULT SetFavoriteApps(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                          KOSQvxAppsProvider* iProvider) override
  {
    Record("favorites " + List(iApps) + " " + Pointer(iCallback) + " " + Pointer(iProvider));
    return 13;
  }
  HRESULT SetAppsPreference(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                            KOSQvxAppsProvider* iProvider) override
  {
    Record("preference " + List(iApps) + " " + Pointer(iCallback) + " " + Pointer(iProvider));
    return 14;
  }
};

Services sServices;

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetMyAppsAccessInstance(KOSIQvxAppsServices** oInstance)
{
  ++sLookups;
  *oInstance = &sServices;
}

// The lookups so far and the requests' record.
extern "C" __attribute__((visibility("default"))) int KOSTestAppsLookups() { return sLookups.load(); }
extern "C" __attribute__((visibility("default"))) const char* KOSTestAppsCalls()
{
  static std::string copy;
  std::lock_guard lock(sMutex);
  copy = sRecord;
  return copy.c_str();
}
