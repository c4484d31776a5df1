/*
 * Remembers, by transaction id, the source URLs whose checkout was canceled, in two process-wide
 * maps: fully canceled and canceled with a fallback. Registering adds to the maps, a query copies
 * the lists out, and entries stay until RemoveTransactionData erases them. One mutex guards both
 * maps.
 */
#include "KOSQvxPowerIOCanceledOperations.h"

#include <mutex>
#include <unordered_map>

#include "KOSVVSFaultInjection.h"

namespace {

using UrlsPerTransaction = std::unordered_map<KOSUuid, KOSPlxArray<KOSVVSUrl>>;

// Made on first use and never destroyed: transfer threads may still register
// while the process exits.
std::mutex& RegistryMutex()
{
  // C++ runs this initialization once even if several threads arrive together, so they all get the
  // same mutex.
  static std::mutex* sMutex = new std::mutex;
  return *sMutex;
}

UrlsPerTransaction& GetFullyCanceledUrlsPerTransaction()
{
  static UrlsPerTransaction* sUrls = new UrlsPerTransaction;
  return *sUrls;
}

UrlsPerTransaction& GetCanceledWithFallbackUrlsPerTransaction()
{
  static UrlsPerTransaction* sUrls = new UrlsPerTransaction;
  return *sUrls;
}

// The caller must hold the registry mutex. An empty list makes no map entry, so an entry's
// presence means there are URLs; later lists for the same id are added to the earlier ones.
void Append(UrlsPerTransaction& ioMap, const KOSUuid& iId, const KOSPlxArray<KOSVVSUrl>& iUrls)
{
  if (iUrls.IsEmpty()) return;
  const auto it = ioMap.find(iId);
  if (it == ioMap.end()) ioMap.emplace(iId, iUrls);
  else it->second.Append(iUrls);
}

// The vault's transfers report the checkouts they cancel here.
[[maybe_unused]] const bool gRegistrarInstalled = [] {
  // Runs during static initialization, for its side effect alone.
  KOSVVSFaultInjection::SetCanceledCheckoutRegistrar(&KOSQvxPowerIOCanceledOperations::RegisterCanceledCheckout);
  return true;
}();

}  // namespace

HRESULT KOSQvxPowerIOCanceledOperations::RegisterCanceledCheckout(
    const KOSUuid& iTransactionId, const KOSPlxArray<KOSVVSUrl>& iSourceUrlsFullyCanceled,
    const KOSPlxArray<KOSVVSUrl>& iSourceUrlsCanceledWithFallback)
{
  std::lock_guard<std::mutex> guard(RegistryMutex());
  Append(GetFullyCanceledUrlsPerTransaction(), iTransactionId, iSourceUrlsFullyCanceled);
  Append(GetCanceledWithFallbackUrlsPerTransaction(), iTransactionId, iSourceUrlsCanceledWithFallback);
  return S_OK;
}

// Copies under the lock, so callers can use the lists freely afterwards. A list with no entry
// leaves its output untouched; S_OK needs an entry in at least one map.
HRESULT KOSQvxPowerIOCanceledOperations::GetCanceledCheckout(const KOSUuid& iTransactionId,
                                                            KOSPlxArray<KOSVVSUrl>& oFullyCanceled,
                                                            KOSPlxArray<KOSVVSUrl>& oCanceledWithFallback)
{
  std::lock_guard<std::mutex> guard(RegistryMutex());
  bool found = false;
  const UrlsPerTransaction& full = GetFullyCanceledUrlsPerTransaction();
  if (const auto it = full.find(iTransactionId); it != full.end()) {
    oFullyCanceled = it->second;
    found = true;
  }
  const UrlsPerTransaction& fallback = GetCanceledWithFallbackUrlsPerTransaction();
  if (const auto it = fallback.find(iTransactionId); it != fallback.end()) {
    oCanceledWithFallback = it->second;
    found = true;
  }
  return found ? S_OK : S_FALSE;
}

HRESULT KOSQvxPowerIOCanceledOperations::RemoveTransactionData(const KOSUuid& iTransactionId)
{
  std::lock_guard<std::mutex> guard(RegistryMutex());
  // Each erase has its own statement, because joining them with && would skip the second when the
  // first finds nothing.
  const bool full = GetFullyCanceledUrlsPerTransaction().erase(iTransactionId) != 0;
  const bool fallback = GetCanceledWithFallbackUrlsPerTransaction().erase(iTransactionId) != 0;
  return full && fallback ? S_OK : S_FALSE;
}
