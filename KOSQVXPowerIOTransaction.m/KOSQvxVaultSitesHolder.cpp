/*
 * Registers vault sites with the site manager and keeps the identifier received under the caller's
 * key, for later lookup and unregistration. A key can be used once until UnregisterAll empties the
 * table, which the destructor also does.
 */
#include "KOSQvxVaultSitesHolder.h"

#include <new>

#include "KOSPlxLogError.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

KOSQvxVaultSitesHolder::~KOSQvxVaultSitesHolder()
{
  UnregisterAll();
  _ids.clear();
}

long KOSQvxVaultSitesHolder::RegisterVaultSite(const KOSUnicodeString& iKey, const KOSUnicodeString& iSiteName,
                                               const KOSUnicodeString& iComponent,
                                               const KOSVVSUnicodeStringHashtable& iProperties)
{
  if (_ids.count(iKey)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_PLMCache",
                     "KOSQvxVaultSitesHolder::RegisterVaultSite vault site already exists!!");
    return E_FAIL;
  }
  int id = -1;
  const long result = _RegisterVaultDescriptor(id, iSiteName, iComponent, iProperties);
  // The initial -1 shows whether an identifier was really given; without one the key stays free
  // for another attempt.
  if (result >= 0 && id != -1) _ids[iKey] = id;
  return result;
}

long KOSQvxVaultSitesHolder::GetVaultIdentifier(const KOSUnicodeString& iKey, int& oId) const
{
  const auto it = _ids.find(iKey);
  // An unknown key leaves oId unchanged.
  if (it == _ids.end()) return E_ACCESSDENIED;
  oId = it->second;
  return S_OK;
}

// A failure does not stop the loop, and the last one is returned. The table is emptied regardless,
// so a failed identifier is not retried and a second call answers S_OK.
long KOSQvxVaultSitesHolder::UnregisterAll()
{
  long failure = S_OK;
  for (const auto& [key, id] : _ids) {
    const HRESULT result = KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(id);
    if (FAILED(result)) failure = result;
  }
  _ids.clear();
  return failure;
}

long KOSQvxVaultSitesHolder::_RegisterVaultDescriptor(int& oId, const KOSUnicodeString& iSiteName,
                                                      const KOSUnicodeString& iComponent,
                                                      const KOSVVSUnicodeStringHashtable& iProperties)
{
  auto* definition = new (std::nothrow) KOSVVSVaultSiteDescriptorDefinition(iSiteName);
  if (!definition) return E_FAIL;
  HRESULT result = definition->DeclareComponentImplementingVaultBehavior(iComponent);
  for (const KOSUnicodeString& key : iProperties.Keys()) {
    // Also catches a failed component declaration, in which case no property is declared.
    if (FAILED(result)) break;
    KOSUnicodeString value;
    iProperties.Get(key, value);
    result = definition->DeclareProperty(key, value);
  }
  // The definition has not reached the manager yet, so it is still owned here.
  if (FAILED(result)) {
    delete definition;
    return result;
  }
  result = KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(definition, oId);
  // The manager keeps the definition only when it registered it.
  if (result != S_OK) delete definition;
  return result;
}
