/*
 * Checks how a holder ties keys to the identifiers of vault sites it registers with the site
 * manager, and how those registrations end. The manager is reached through static calls, so the
 * tests can ask it directly whether a site exists, even after the holder is gone. Each test
 * therefore compares two views: what the holder answers for a key, and what the manager knows of
 * the site. Error records are caught through a global hook that is swapped in for a limited scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSPlxLogError.h"
#include "KOSQvxPrivateKeys.h"
#include "KOSQvxVaultSitesHolder.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

// Global because the hook is a plain function and cannot carry a pointer to the object that
// installed it.
std::vector<std::string> gRecords;

void Record(int, const char*, int, const char* iKey, const std::string& iText)
{
  gRecords.push_back(std::string(iKey) + ": " + iText);
}

// Captures the error records written while it lives.
struct Records {
  // The exchange installs the hook and fetches the earlier one in a single atomic step. Clearing
  // afterwards drops whatever a previous capture left behind.
  Records() : previous(KOSPlxLogErrorInXmlTraces.exchange(Record)) { gRecords.clear(); }
  ~Records() { KOSPlxLogErrorInXmlTraces.store(previous); }
  KOSPlx::LogErrorHook previous;
};

// The result of Put is not looked at, yet the empty key row further down relies on the table
// carrying that key through to registration.
KOSVVSUnicodeStringHashtable Properties(const std::vector<std::pair<const char*, const char*>>& iPairs)
{
  KOSVVSUnicodeStringHashtable table;
  for (const auto& [key, value] : iPairs) table.Put(key, value);
  return table;
}

// Only success counts; the name and component are fetched because the call needs somewhere to put
// them.
bool IsRegistered(int iId)
{
  KOSUnicodeString name, component;
  return SUCCEEDED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteName(iId, name, component));
}

}  // namespace

TEST(KOSQvxVaultSitesHolder, KeysAreRecordedOnceAndGoneAfterUnregisterAll)
{
  KOSQvxVaultSitesHolder holder;
  int id = 77;
  EXPECT_EQ(E_ACCESSDENIED, holder.GetVaultIdentifier("A", id));
  EXPECT_EQ(77, id) << "untouched";

  ASSERT_EQ(S_OK, holder.RegisterVaultSite("A", "SiteA", "CompA", Properties({{"FVS.Schema", "SA"}})));
  int first = -1;
  ASSERT_EQ(S_OK, holder.GetVaultIdentifier("A", first));
  EXPECT_TRUE(IsRegistered(first));
  KOSVVSUnicodeStringHashtable declared;
  ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::GetVaultSiteDeclaredProperties(first, declared));
  KOSUnicodeString schema;
  EXPECT_EQ(S_OK, declared.Get("FVS.Schema", schema));
  EXPECT_EQ(KOSUnicodeString("SA"), schema);

  {
    Records records;
    // The key repeats but the site name is new, so the later search for SiteA2 can tell whether
    // the refusal came before the manager was called.
    EXPECT_EQ(E_FAIL, holder.RegisterVaultSite("A", "SiteA2", "CompA", Properties({})));
    // Comparing the whole vector demands exactly one record, not just a matching one among
    // several. Record puts the key, a colon and a space before the text.
    EXPECT_EQ(std::vector<std::string>{"QVS_PLMCache: KOSQvxVaultSitesHolder::RegisterVaultSite vault site "
                                       "already exists!!"},
              gRecords);
  }
  int again = -1;
  EXPECT_EQ(S_OK, holder.GetVaultIdentifier("A", again));
  EXPECT_EQ(first, again) << "the first identifier stays";
  int none = 0;
  EXPECT_NE(S_OK, KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName("SiteA2", none))
      << "the site manager was not asked";

  ASSERT_EQ(S_OK, holder.RegisterVaultSite("B", "SiteB", "CompB", Properties({})));
  int second = -1;
  ASSERT_EQ(S_OK, holder.GetVaultIdentifier("B", second));

  EXPECT_EQ(S_OK, holder.UnregisterAll());
  EXPECT_FALSE(IsRegistered(first));
  EXPECT_FALSE(IsRegistered(second));
  EXPECT_EQ(E_ACCESSDENIED, holder.GetVaultIdentifier("A", id));
  // A repeated key gave E_FAIL above, so success here shows that the holder has really forgotten
  // both keys.
  EXPECT_EQ(S_OK, holder.RegisterVaultSite("A", "SiteA", "CompA", Properties({})));
  EXPECT_EQ(S_OK, holder.RegisterVaultSite("B", "SiteB", "CompB", Properties({})));
}

TEST(KOSQvxVaultSitesHolder, EmptyPropertiesDeclareOnlyTheComponent)
{
  KOSQvxVaultSitesHolder holder;
  ASSERT_EQ(S_OK, holder.RegisterVaultSite("K", "SiteEmpty", "CompEmpty", Properties({})));
  int id = -1;
  ASSERT_EQ(S_OK, holder.GetVaultIdentifier("K", id));
  KOSUnicodeString name, component;
  ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::GetVaultSiteName(id, name, component));
  EXPECT_EQ(KOSUnicodeString("SiteEmpty"), name);
  EXPECT_EQ(KOSUnicodeString("CompEmpty"), component);
  KOSVVSUnicodeStringHashtable declared;
  ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::GetVaultSiteDeclaredProperties(id, declared));
  // The component is read back through GetVaultSiteName and does not count as a declared property,
  // hence a size of 0.
  EXPECT_EQ(0, declared.Size());
}

TEST(KOSQvxVaultSitesHolder, FailedDeclarationsRecordNothing)
{
  const struct {
    const char* name;
    const char* component;
    std::vector<std::pair<const char*, const char*>> properties;
  } rows[] = {
      {"no component", "", {{"P", "1"}}},
      {"an empty property key", "Comp", {{"P", "1"}, {"", "2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh holder for each row keeps the reused key K from failing as a duplicate instead of
    // for the reason under test.
    KOSQvxVaultSitesHolder holder;
    EXPECT_EQ(E_INVALIDARG, holder.RegisterVaultSite("K", "SiteFailing", row.component, Properties(row.properties)));
    int id = -1;
    EXPECT_EQ(E_ACCESSDENIED, holder.GetVaultIdentifier("K", id));
    int index = 0;
    // Asking the manager by name as well catches a site that was registered there before the
    // declaration failed.
    EXPECT_NE(S_OK, KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName("SiteFailing", index));
  }
}

TEST(KOSQvxVaultSitesHolder, DestructionUnregistersItsSites)
{
  // Declared outside the block because the identifier is still needed once the holder has been
  // destroyed.
  int id = -1;
  {
    KOSQvxVaultSitesHolder holder;
    ASSERT_EQ(S_OK, holder.RegisterVaultSite("K", "SiteDying", "Comp", Properties({})));
    ASSERT_EQ(S_OK, holder.GetVaultIdentifier("K", id));
    // Without this check, the final one would also pass for a site that had never been registered.
    ASSERT_TRUE(IsRegistered(id));
  }
  EXPECT_FALSE(IsRegistered(id));
}

TEST(KOSQvxPrivateKeys, KeepsTheSharedKeyNames)
{
  EXPECT_EQ(KOSUnicodeString("TemporaryCache"), theKOSQvxPrivateKeys.TemporaryCache);
  EXPECT_EQ(KOSUnicodeString("PowerIOCache"), theKOSQvxPrivateKeys.PowerIOCache);
  EXPECT_EQ(KOSUnicodeString("QarLink"), theKOSQvxPrivateKeys.QarLink);
  // The last two names are read from a copy, so they also show that copying carries the strings
  // over.
  const KOSQvxPrivateKeys copy(theKOSQvxPrivateKeys);
  EXPECT_EQ(KOSUnicodeString("MPTransientCache"), copy.MPTransientCache);
  EXPECT_EQ(KOSUnicodeString("DefaultSession"), copy.DefaultSession);
}
