#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// A table of texts keyed by text that remembers the order of its keys. One
// thread at a time.
class KOSVVSUnicodeStringHashtable {
 public:
  explicit KOSVVSUnicodeStringHashtable(int iBuckets = 5) { (void)iBuckets; }
  // Puts or replaces; a replaced key keeps its place.
  void Put(const KOSUnicodeString& iKey, const KOSUnicodeString& iValue);
  // S_OK with the value; E_FAIL (empty) when absent.
  HRESULT Get(const KOSUnicodeString& iKey, KOSUnicodeString& oValue) const;
  // The keys in the order they were first put.
  std::vector<KOSUnicodeString> Keys() const;
  int Size() const { return static_cast<int>(_entries.size()); }

 private:
  std::vector<std::pair<KOSUnicodeString, KOSUnicodeString>> _entries;
};

// What a vault site is made of before it is registered: its name, the
// component that implements it and its properties in the order declared.
class KOSVVSVaultSiteDescriptorDefinition {
 public:
  explicit KOSVVSVaultSiteDescriptorDefinition(const KOSUnicodeString& iName) : _name(iName) {}
  // S_OK; E_INVALIDARG for an empty name.
  HRESULT DeclareComponentImplementingVaultBehavior(const KOSUnicodeString& iComponent);
  // S_OK; E_INVALIDARG for an empty key; a key declared again takes the new value.
  HRESULT DeclareProperty(const KOSUnicodeString& iKey, const KOSUnicodeString& iValue);

  const KOSUnicodeString& GetName() const { return _name; }
  const KOSUnicodeString& GetComponent() const { return _component; }
  const KOSVVSUnicodeStringHashtable& GetProperties() const { return _properties; }

 private:
  KOSUnicodeString _name;
  KOSUnicodeString _component;
  KOSVVSUnicodeStringHashtable _properties;
};

// The process's vault sites, each known by an index from 1 (0 names none).
// Any thread.
//
// A site is in charge of the URLs whose protocol is its name or its
// "FVS.Schema" property. A site whose "FVS.SessionCacheHead" names a
// directory keeps the properties set on it in the file ".vaultsite" there, so
// that every process that registers the same site reads them back; a set
// replaces that file atomically under a lock, and a read always goes to it.
class KOSVVSPLMAndVaultSiteManager {
 public:
  KOSVVSPLMAndVaultSiteManager() = delete;

  // Takes iDefinition (allocated with new) and gives its index: S_OK. S_FALSE
  // when a site of that name is registered already: the definition is not
  // taken (the caller frees it) and oIndex names the existing site.
  // E_INVALIDARG for a null definition or one with an empty name.
  static HRESULT RegisterVaultSiteDescriptorDefinition(KOSVVSVaultSiteDescriptorDefinition* iDefinition, int& oIndex);
  // S_OK; E_FAIL for an index that names no site.
  static HRESULT UnregisterVaultSiteDescriptor(int iIndex);
  // S_OK with the index; E_FAIL with 0 when no site has that name.
  static HRESULT FindIndexOfVaultSiteFromName(const KOSUnicodeString& iName, int& oIndex);
  // S_OK with the first registered site in charge of iUrl; E_FAIL with 0.
  static HRESULT FindIndexOfVaultSiteInChargeofUrl(const KOSVVSUrl& iUrl, int& oIndex);
  // S_OK with the value set last (in any process) or declared; E_FAIL
  // (empty) when the site or the property is unknown.
  static HRESULT GetVaultSiteProperty(int iIndex, const KOSUnicodeString& iKey, KOSUnicodeString& oValue);
  // S_OK when stored; E_FAIL for an unknown site, E_INVALIDARG for an empty
  // key, or the file's failure (the old value is kept).
  static HRESULT SetVaultSiteProperty(int iIndex, const KOSUnicodeString& iKey, const KOSUnicodeString& iValue);
  // The site's name and component (S_OK), E_FAIL when unknown.
  static HRESULT GetVaultSiteName(int iIndex, KOSUnicodeString& oName, KOSUnicodeString& oComponent);
  // The indexes of the registered sites, in the order of registration.
  static std::vector<int> GetVaultSiteIndexes();
  // The declared properties of a site in order (S_OK), E_FAIL when unknown.
  static HRESULT GetVaultSiteDeclaredProperties(int iIndex, KOSVVSUnicodeStringHashtable& oProperties);

  // Tests: registrations of a site named iName answer E_FAIL from now on
  // (the definition is not taken); an empty name lifts the refusal.
  static void RefuseSiteForTests(const KOSUnicodeString& iName);
};
