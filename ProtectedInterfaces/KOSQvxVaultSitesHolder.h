#pragma once

#include <map>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

class KOSVVSUnicodeStringHashtable;

// The vault sites that the caching business logic registered with the vault
// library's site manager, each remembered under a key of the caller's choice.
// No lock of its own: the business logic calls it under its mutex.
class KOSQvxVaultSitesHolder {
 public:
  KOSQvxVaultSitesHolder() = default;
  KOSQvxVaultSitesHolder(const KOSQvxVaultSitesHolder&) = delete;
  KOSQvxVaultSitesHolder& operator=(const KOSQvxVaultSitesHolder&) = delete;
  // Unregisters every site it holds.
  virtual ~KOSQvxVaultSitesHolder();

  // Registers the site iSiteName, served by iComponent and configured by
  // iProperties (declared in the table's key order), and records its
  // identifier under iKey. E_FAIL with one "QVS_PLMCache" record when iKey is
  // recorded already (the site manager is not asked); otherwise the result
  // of the first failing step, or the site manager's answer.
  long RegisterVaultSite(const KOSUnicodeString& iKey, const KOSUnicodeString& iSiteName,
                         const KOSUnicodeString& iComponent, const KOSVVSUnicodeStringHashtable& iProperties);
  // S_OK with the identifier recorded under iKey; E_ACCESSDENIED (oId
  // unchanged) when there is none.
  long GetVaultIdentifier(const KOSUnicodeString& iKey, int& oId) const;
  // Unregisters every recorded site and forgets them all, going on past
  // failures: S_OK, or the last failure seen.
  long UnregisterAll();

 private:
  long _RegisterVaultDescriptor(int& oId, const KOSUnicodeString& iSiteName, const KOSUnicodeString& iComponent,
                                const KOSVVSUnicodeStringHashtable& iProperties);

  std::map<KOSUnicodeString, int> _ids;  // key -> site identifier
};
