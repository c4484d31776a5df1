// Vault sites: registration, lookup, properties shared between processes.
#include <gtest/gtest.h>

#include <signal.h>

#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

using Sites = KOSVVSPLMAndVaultSiteManager;

// The manager takes over the definition only when it answers S_OK; otherwise it still belongs to
// this function and is deleted. For a name already in use the returned index is that of the
// existing site.
int Register(const std::string& iName, const std::vector<std::pair<std::string, std::string>>& iProperties)
{
  auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(iName));
  def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
  for (const auto& [k, v] : iProperties) def->DeclareProperty(KOSUnicodeString(k), KOSUnicodeString(v));
  int index = 0;
  if (Sites::RegisterVaultSiteDescriptorDefinition(def, index) != S_OK) delete def;
  return index;
}

std::string Get(int iSite, const char* iKey)
{
  KOSUnicodeString value;
  return SUCCEEDED(Sites::GetVaultSiteProperty(iSite, KOSUnicodeString(iKey), value)) ? value.ConvertToUTF8()
                                                                                       : "<none>";
}

TEST(KOSVVSSites, RegisterFindAndUnregister)
{
  // "B" is declared before "A" on purpose: the key list checked below must keep the order of
  // declaration, not sort it.
  const int a = Register("siteA", {{"B", "2"}, {"A", "1"}, {"FVS.Schema", "AW"}});
  // Valid indexes start above 0; a failed lookup sets the index to 0, as checked below.
  ASSERT_GT(a, 0);
  // The same name again is not taken: S_FALSE and the existing index.
  auto* twice = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("siteA"));
  int index = -1;
  EXPECT_EQ(Sites::RegisterVaultSiteDescriptorDefinition(twice, index), S_FALSE);
  EXPECT_EQ(index, a);
  delete twice;
  EXPECT_EQ(Sites::RegisterVaultSiteDescriptorDefinition(nullptr, index), E_INVALIDARG);

  EXPECT_EQ(Sites::FindIndexOfVaultSiteFromName(KOSUnicodeString("siteA"), index), S_OK);
  EXPECT_EQ(index, a);
  EXPECT_EQ(Sites::FindIndexOfVaultSiteFromName(KOSUnicodeString("nope"), index), E_FAIL);
  EXPECT_EQ(index, 0);
  // No site is named "AW": this URL is matched through the FVS.Schema property, the next one
  // through the site's name.
  EXPECT_EQ(Sites::FindIndexOfVaultSiteInChargeofUrl(KOSVVSUrl("AW", "", KOSUnicodeString("x")), index), S_OK);
  EXPECT_EQ(index, a);
  EXPECT_EQ(Sites::FindIndexOfVaultSiteInChargeofUrl(KOSVVSUrl("siteA", "k", KOSUnicodeString("/x")), index), S_OK);
  EXPECT_EQ(Sites::FindIndexOfVaultSiteInChargeofUrl(KOSVVSUrl("other", "k", KOSUnicodeString("/x")), index), E_FAIL);

  KOSVVSUnicodeStringHashtable properties;
  ASSERT_EQ(Sites::GetVaultSiteDeclaredProperties(a, properties), S_OK);
  const std::vector<KOSUnicodeString> keys = properties.Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].ConvertToUTF8(), "B");
  EXPECT_EQ(keys[1].ConvertToUTF8(), "A");

  // Without a directory a set value lives in this process only.
  EXPECT_EQ(Get(a, "A"), "1");
  EXPECT_EQ(Sites::SetVaultSiteProperty(a, KOSUnicodeString("A"), KOSUnicodeString("one")), S_OK);
  EXPECT_EQ(Get(a, "A"), "one");
  EXPECT_EQ(Get(a, "missing"), "<none>");
  EXPECT_EQ(Sites::SetVaultSiteProperty(a, KOSUnicodeString(""), KOSUnicodeString("x")), E_INVALIDARG);

  EXPECT_EQ(Sites::UnregisterVaultSiteDescriptor(a), S_OK);
  // An index is dead once unregistered: removing it again, reading from it and writing to it all
  // fail.
  EXPECT_EQ(Sites::UnregisterVaultSiteDescriptor(a), E_FAIL);
  EXPECT_EQ(Get(a, "A"), "<none>");
  EXPECT_EQ(Sites::SetVaultSiteProperty(a, KOSUnicodeString("A"), KOSUnicodeString("x")), E_FAIL);
}

// Two processes register the same cache directory, and what one sets there the other reads. The
// child is the probe program, which takes one command per line and answers each, so every step
// here waits for the answer before going on.
TEST(KOSVVSSites, PropertiesSetInOneProcessReadBackInAnotherAndSurviveAKill)
{
  kostest::TempDir dir;
  const int site = Register("PowerIOCache", {{"FVS.SessionCacheHead", dir.path()}, {"FVS.Schema", "AW"},
                                             {"FVS.CacheVersioningData", "declared"}});
  // The declared value holds until some process sets the property; from then on the set value
  // comes first.
  EXPECT_EQ(Get(site, "FVS.CacheVersioningData"), "declared");
  kostest::LiveChild child(kostest::ProgramBeside("kos_vvs_store_probe"), {});
  std::string line;
  child.Send("cache " + dir.path());
  ASSERT_TRUE(child.ReadLine(line));
  child.Send("set FVS.CacheVersioningData 2048#24#3#0");
  ASSERT_TRUE(child.ReadLine(line));
  EXPECT_EQ(line, "set 00000000");
  EXPECT_EQ(Get(site, "FVS.CacheVersioningData"), "2048#24#3#0");
  // Ours and the child's keys are both kept.
  ASSERT_EQ(Sites::SetVaultSiteProperty(site, KOSUnicodeString("Mine"), KOSUnicodeString("a\tb\nc\\")), S_OK);
  // A tab, a line break and a trailing backslash must come back unchanged from the shared store.
  EXPECT_EQ(Get(site, "Mine"), "a\tb\nc\\");
  EXPECT_EQ(Get(site, "FVS.CacheVersioningData"), "2048#24#3#0");

  // A child killed while it rewrites the file leaves one whole value.
  child.Send("setloop Loop");
  ASSERT_TRUE(child.ReadLine(line));
  // Waits for the child's first value, at most 100 times 5 ms and then 100 times 50 ms, about 5.5
  // seconds in all.
  for (int i = 0; i < 200 && Get(site, "Loop") == "<none>"; ++i) usleep(1000 * (i < 100 ? 5 : 50));
  child.Kill(SIGKILL);
  // Death by a signal is reported as 128 plus its number, 137 for SIGKILL, which proves that the
  // child was still looping.
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  const std::string last = Get(site, "Loop");
  ASSERT_EQ(last.rfind("value ", 0), 0u) << last.substr(0, 40);
  // Neither "value " nor the digits contain an 'x', so everything from the first one on is the
  // filler. Exactly 2000 characters mean that the value was neither cut short nor mixed with
  // another.
  EXPECT_EQ(last.size() - last.find('x'), 2000u);
  EXPECT_EQ(Get(site, "Mine"), "a\tb\nc\\");
  Sites::UnregisterVaultSiteDescriptor(site);
}

}  // namespace
