/*
 * Keeps the process's table of vault sites, each under an integer index, and finds them by index,
 * name or URL protocol. A definition is filled in first and then registered, which hands over its
 * ownership on S_OK. Properties have two layers: those declared in memory and, for a site that
 * declares a directory, a file there that wins on reading and receives the changes. One mutex
 * guards the table; the property file is read and written after its release.
 */
#include "KOSVVSPLMAndVaultSiteManager.h"

#include <map>
#include <memory>
#include <mutex>

#include "KOSFile.h"
#include "KOSKeyValueFile.h"

// A linear search keeps the keys in the order of their first insertion; a replaced value keeps its
// place.
void KOSVVSUnicodeStringHashtable::Put(const KOSUnicodeString& iKey, const KOSUnicodeString& iValue)
{
  for (auto& entry : _entries)
    if (entry.first == iKey) {
      entry.second = iValue;
      return;
    }
  _entries.emplace_back(iKey, iValue);
}

// A miss also empties oValue, so a caller that ignores the result, as SiteDirectory does, gets an
// empty string.
HRESULT KOSVVSUnicodeStringHashtable::Get(const KOSUnicodeString& iKey, KOSUnicodeString& oValue) const
{
  for (const auto& entry : _entries)
    if (entry.first == iKey) {
      oValue = entry.second;
      return S_OK;
    }
  oValue = KOSUnicodeString();
  return E_FAIL;
}

std::vector<KOSUnicodeString> KOSVVSUnicodeStringHashtable::Keys() const
{
  std::vector<KOSUnicodeString> keys;
  for (const auto& entry : _entries) keys.push_back(entry.first);
  return keys;
}

HRESULT KOSVVSVaultSiteDescriptorDefinition::DeclareComponentImplementingVaultBehavior(
    const KOSUnicodeString& iComponent)
{
  if (iComponent.IsEmpty()) return E_INVALIDARG;
  _component = iComponent;
  return S_OK;
}

// Changes this object only, not the property file. Declaring a key again replaces its value.
HRESULT KOSVVSVaultSiteDescriptorDefinition::DeclareProperty(const KOSUnicodeString& iKey,
                                                             const KOSUnicodeString& iValue)
{
  if (iKey.IsEmpty()) return E_INVALIDARG;
  _properties.Put(iKey, iValue);
  return S_OK;
}

namespace {

const char kPropertiesFile[] = ".vaultsite";

// Never destroyed, like the sites: exit callbacks unregister sites after the
// destructors of function-local statics may have run.
std::mutex& Mutex()
{
  static std::mutex* sMutex = new std::mutex;
  return *sMutex;
}

// Index -> site; guarded by Mutex().
std::map<int, std::unique_ptr<KOSVVSVaultSiteDescriptorDefinition>>& Sites()
{
  static auto* sSites = new std::map<int, std::unique_ptr<KOSVVSVaultSiteDescriptorDefinition>>;
  return *sSites;
}

// The name refused by RefuseSiteForTests; guarded by Mutex().
KOSUnicodeString& RefusedSite()
{
  static KOSUnicodeString* sName = new KOSUnicodeString;
  return *sName;
}

// Guarded by Mutex(). Indexes start at 1, which leaves 0 for "no site", and are not reused after
// an unregistration, so an old index finds nothing instead of another site.
int& NextIndex()
{
  static int sNext = 1;
  return sNext;
}

// The caller must hold Mutex() and use the pointer only while holding it, because unregistering
// deletes the site.
KOSVVSVaultSiteDescriptorDefinition* Find(int iIndex)
{
  const auto it = Sites().find(iIndex);
  return it == Sites().end() ? nullptr : it->second.get();
}

// Looks at the declared property alone, because the property file can only be located through it.
// Empty means that the site has no such file.
std::string SiteDirectory(const KOSVVSVaultSiteDescriptorDefinition& iSite)
{
  KOSUnicodeString head;
  iSite.GetProperties().Get(KOSUnicodeString("FVS.SessionCacheHead"), head);
  return head.ConvertToUTF8();
}

}  // namespace

// Holds one name at a time, and an empty name refuses nothing. A site already registered under the
// name stays.
void KOSVVSPLMAndVaultSiteManager::RefuseSiteForTests(const KOSUnicodeString& iName)
{
  std::lock_guard<std::mutex> guard(Mutex());
  RefusedSite() = iName;
}

// Takes ownership of iDefinition only on S_OK; after a refusal or S_FALSE it still belongs to the
// caller.
HRESULT KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(
    KOSVVSVaultSiteDescriptorDefinition* iDefinition, int& oIndex)
{
  oIndex = 0;
  if (!iDefinition || iDefinition->GetName().IsEmpty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(Mutex());
  if (!RefusedSite().IsEmpty() && RefusedSite() == iDefinition->GetName()) return E_FAIL;
  // A name already in use gives the index of the existing site, which is left unchanged. S_FALSE
  // passes a FAILED test, so a caller has to compare the code to notice.
  for (const auto& [index, site] : Sites())
    if (site->GetName() == iDefinition->GetName()) {
      oIndex = index;
      return S_FALSE;
    }
  oIndex = NextIndex()++;
  Sites()[oIndex].reset(iDefinition);
  return S_OK;
}

HRESULT KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(int iIndex)
{
  std::lock_guard<std::mutex> guard(Mutex());
  return Sites().erase(iIndex) ? S_OK : E_FAIL;
}

HRESULT KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName(const KOSUnicodeString& iName, int& oIndex)
{
  std::lock_guard<std::mutex> guard(Mutex());
  for (const auto& [index, site] : Sites())
    if (site->GetName() == iName) {
      oIndex = index;
      return S_OK;
    }
  oIndex = 0;
  return E_FAIL;
}

// Sites are tried in rising index order, so if two match the protocol, the one registered first is
// chosen.
HRESULT KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteInChargeofUrl(const KOSVVSUrl& iUrl, int& oIndex)
{
  oIndex = 0;
  if (!iUrl.IsSet()) return E_FAIL;
  const KOSUnicodeString& protocol = iUrl.GetProtocol().GetString();
  std::lock_guard<std::mutex> guard(Mutex());
  for (const auto& [index, site] : Sites()) {
    KOSUnicodeString schema;
    site->GetProperties().Get(KOSUnicodeString("FVS.Schema"), schema);
    // An empty schema is left out, or a site that declares none would match an empty protocol.
    if (site->GetName() == protocol || (!schema.IsEmpty() && schema == protocol)) {
      oIndex = index;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(int iIndex, const KOSUnicodeString& iKey,
                                                           KOSUnicodeString& oValue)
{
  oValue = KOSUnicodeString();
  std::string directory;
  HRESULT declared;
  {
    std::lock_guard<std::mutex> guard(Mutex());
    const KOSVVSVaultSiteDescriptorDefinition* site = Find(iIndex);
    if (!site) return E_FAIL;
    // Serves as the fallback. With "A" declared and "B" in the file the answer is "B"; if the file
    // lacks the key, the declared value and its result code are returned.
    declared = site->GetProperties().Get(iKey, oValue);
    // Copied so that the file can be read without the lock, even if the site is unregistered
    // meanwhile.
    directory = SiteDirectory(*site);
  }
  if (!directory.empty()) {
    // Read again on each call, so values written by other processes are seen.
    const std::map<std::string, std::string> values = KOSKeyValueFile::Read(KOSMakePath(directory, kPropertiesFile));
    const auto it = values.find(iKey.ConvertToUTF8());
    if (it != values.end()) {
      oValue = KOSUnicodeString(it->second);
      return S_OK;
    }
  }
  return declared;
}

HRESULT KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(int iIndex, const KOSUnicodeString& iKey,
                                                           const KOSUnicodeString& iValue)
{
  // Tested here for the file's sake; DeclareProperty makes the same test only for the in-memory
  // case.
  if (iKey.IsEmpty()) return E_INVALIDARG;
  std::string directory;
  {
    std::lock_guard<std::mutex> guard(Mutex());
    KOSVVSVaultSiteDescriptorDefinition* site = Find(iIndex);
    if (!site) return E_FAIL;
    directory = SiteDirectory(*site);
    // Without a directory the value lives in memory only. This changes the shared site, so it has
    // to happen under the lock.
    if (directory.empty()) return site->DeclareProperty(iKey, iValue);
  }
  // The file's lock orders the writers of every process.
  return KOSKeyValueFile::Update(KOSMakePath(directory, kPropertiesFile), iKey.ConvertToUTF8(), iValue.ConvertToUTF8());
}

HRESULT KOSVVSPLMAndVaultSiteManager::GetVaultSiteName(int iIndex, KOSUnicodeString& oName,
                                                       KOSUnicodeString& oComponent)
{
  std::lock_guard<std::mutex> guard(Mutex());
  const KOSVVSVaultSiteDescriptorDefinition* site = Find(iIndex);
  if (!site) return E_FAIL;
  oName = site->GetName();
  oComponent = site->GetComponent();
  return S_OK;
}

// Copies the declared properties without merging the file's values, so a value can differ from
// what GetVaultSiteProperty returns.
HRESULT KOSVVSPLMAndVaultSiteManager::GetVaultSiteDeclaredProperties(int iIndex,
                                                                     KOSVVSUnicodeStringHashtable& oProperties)
{
  std::lock_guard<std::mutex> guard(Mutex());
  const KOSVVSVaultSiteDescriptorDefinition* site = Find(iIndex);
  if (!site) return E_FAIL;
  oProperties = site->GetProperties();
  return S_OK;
}

// A snapshot in ascending order. A site may be unregistered before its index is used, and lookups
// by that index then return E_FAIL.
std::vector<int> KOSVVSPLMAndVaultSiteManager::GetVaultSiteIndexes()
{
  std::lock_guard<std::mutex> guard(Mutex());
  std::vector<int> indexes;
  for (const auto& entry : Sites()) indexes.push_back(entry.first);
  return indexes;
}
