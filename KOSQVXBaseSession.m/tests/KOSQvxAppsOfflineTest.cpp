// The applications offline bundle and the applications access. Bundle cases
// run in probe processes one after the other: the cache directory that holds
// the bundle belongs to one process at a time.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "KOSQvxAppsAccess.h"
#include "KOSQvxAppsOfflineDataAccessTS.h"
#include "KOSQvxOfflineDataAccess.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// Cuts the text at each newline and drops whatever follows the last one, so "a\nb" gives only "a"
// and an empty output gives no lines. A probe line without its newline would therefore be missing
// from a comparison.
std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> lines;
  std::string text = iText;
  for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
    lines.push_back(text.substr(0, nl));
  return lines;
}

// The path is worked out on the first call and kept, so the reference stays valid and can serve as
// RunSteps' default argument.
const std::string& Probe()
{
  static const std::string path = kostest::ProgramBeside("kosqvx_offline_probe");
  return path;
}

// Each call is one new process that takes the steps in order, so state held in the process starts
// afresh between calls while the bundle on disk carries over. A bad exit is recorded without
// stopping, and the lines printed so far are still returned for the caller's comparison.
std::vector<std::string> RunSteps(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv = {},
                             const std::string& iProgram = Probe())
{
  const kostest::ProbeResult r = kostest::RunProbe(iProgram, iSteps, iEnv);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return Lines(r.out);
}

TEST(KOSQvxAppsOfflineDataAccessTS, SafeNamesAndEntryPaths)
{
  // A double slash and a colon vanish, while a single slash or backslash becomes "#". In
  // "a//b:c/d\\e" the "//" and ":" go, giving "abc", then "/" and "\\" give "#d#e". Of the three
  // slashes in "a///b", two go as a pair and the third becomes "#".
  const struct {
    const char* name;
    const char* safe;
  } names[] = {{"a//b:c/d\\e", "abc#d#e"}, {"a///b", "a#b"}, {"::", ""}, {"icon.png", "icon.png"}, {"..", ".."}};
  for (const auto& n : names)
    EXPECT_EQ(KOSQvxAppsOfflineDataAccessTS::SafeName(KOSUnicodeString(n.name)), KOSUnicodeString(n.safe)) << n.name;
  const unsigned int key = KOSQvxOfflineDataAccess::GetOfflineDataKey("MyAppsResouce");
  // Key 0 yields a path without the resource's own directory, as the EntryPath(0, "x") case below
  // shows, so a failed key lookup has to stop the test here.
  ASSERT_NE(key, 0u);
  EXPECT_EQ(KOSQvxAppsOfflineDataAccessTS::EntryPath(key, KOSUnicodeString("a//b:c/d\\e")),
            KOSUnicodeString("ServerRsc\\MyApps\\MyAppsResouce\\abc#d#e"));
  EXPECT_EQ(KOSQvxAppsOfflineDataAccessTS::EntryPath(0, KOSUnicodeString("x")),
            KOSUnicodeString("ServerRsc\\MyApps\\x"));
  EXPECT_EQ(KOSQvxAppsOfflineDataAccessTS::BundleName(), KOSUnicodeString("icons.HLMRsc"));
  EXPECT_EQ(KOSQvxAppsOfflineDataAccessTS::BundleRelativePath(), KOSUnicodeString("ServerRsc\\MyApps\\"));
  EXPECT_EQ(KOSQvxAppsAccess::GetAppsDevelopmentSubDirInRTV(), KOSUnicodeString("code/apps/development"));
}

TEST(KOSQvxAppsOfflineDataAccessTS, BeforeAnyWriteNothingIsThere)
{
  // Needs a cache directory without a bundle, so this test stands ahead of those that write one.
  // With no bundle, get answers 8000FFFF; a name missing from an existing bundle gives 00000001
  // instead, as the next test shows.
  EXPECT_EQ(RunSteps({"has=MyAppsResouce|icon", "get=MyAppsResouce|icon"}),
            (std::vector<std::string>{"has=00000001", "get=8000FFFF:"}));
}

TEST(KOSQvxAppsOfflineDataAccessTS, ItemsWrittenByOneProcessAreReadInAnother)
{
  // Only the first erase of a process takes effect: the second answers 00000001 and "first" can
  // still be read after it. The last write uses the same name again and replaces that item.
  EXPECT_EQ(RunSteps({"erase", "write=MyAppsResouce|a//b:c/d\\e|first", "write=MyAppsInfos|List|second", "erase",
                 "get=MyAppsResouce|a//b:c/d\\e", "write=MyAppsResouce|a//b:c/d\\e|replaced"}),
            (std::vector<std::string>{"erase=00000000", "write=00000000", "write=00000000", "erase=00000001",
                                      "get=00000000:first", "write=00000000"}));
  // The bundle is found under the cache directory's "ServerRsc/MyApps".
  bool found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kostest::TestRoot()))
    if (entry.path().filename() == "icons.HLMRsc")
      found = found || (entry.path().parent_path().filename() == "MyApps" &&
                            entry.path().parent_path().parent_path().filename() == "ServerRsc");
  EXPECT_TRUE(found);

  kostest::TempDir traces;
  // A new process without an erase step still finds the items. "abc#d#e" finds what was written as
  // "a//b:c/d\\e" because both names have the same safe form.
  EXPECT_EQ(RunSteps({"trace", "has=MyAppsResouce|abc#d#e", "get=MyAppsResouce|a//b:c/d\\e", "get=MyAppsInfos|List",
                 "has=MyAppsResouce|missing", "get=MyAppsResouce|missing"},
                {{"NUX_XML_TRACE", traces.path()}}),
            (std::vector<std::string>{"trace=00000000", "has=00000000", "get=00000000:replaced", "get=00000000:second",
                                      "has=00000001", "get=00000001:"}));
  // The trace file may lie at some depth below the directory given in NUX_XML_TRACE, so it is
  // found by its name.
  std::string xml;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(traces.path()))
    if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
  EXPECT_NE(xml.find("File not found in offline archive : missing"), std::string::npos) << xml;

  // The first call of a new process empties the bundle.
  EXPECT_EQ(RunSteps({"erase", "has=MyAppsInfos|List"}), (std::vector<std::string>{"erase=00000000", "has=00000001"}));
}

TEST(KOSQvxAppsOfflineDataAccessTS, AWriterKilledBeforeItEndsLeavesTheEarlierBundle)
{
  // Written by a process that ends normally, this is the content that must survive the killed
  // writer below.
  ASSERT_EQ(RunSteps({"write=MyAppsResouce|icon|earlier"}), std::vector<std::string>{"write=00000000"});
  // The write step should last although its process is killed later; the hold step leaves its
  // write unfinished, so "later" must never show up.
  kostest::Child writer(Probe(), {"write=MyAppsInfos|List|kept", "hold=MyAppsResouce|icon|later"});
  std::string line;
  ASSERT_TRUE(writer.ReadLine(line));
  EXPECT_EQ(line, "write=00000000");
  // Waiting for the "held" line makes sure that the kill falls after the second write has begun;
  // without it the signal could arrive too early and the test would prove nothing.
  ASSERT_TRUE(writer.ReadLine(line));
  EXPECT_EQ(line, "held=00000000");
  ASSERT_TRUE(writer.Kill(SIGKILL));
  // The item held open falls back to its earlier value, while the item whose write had finished in
  // the same killed process is kept.
  EXPECT_EQ(RunSteps({"get=MyAppsResouce|icon", "get=MyAppsInfos|List"}),
            (std::vector<std::string>{"get=00000000:earlier", "get=00000000:kept"}));
}

TEST(KOSQvxAppsAccess, RequestsReachTheServicesWithTheirArguments)
{
  const std::vector<std::string> lines = RunSteps({"apps"});
  // The four codes are the fixture's 11 to 14 in hexadecimal. Pointers are recorded as decimal
  // addresses, so "apps 16 2 64" means callback 16, mode 2 and provider 64, and the final 0 of the
  // preference line is a null provider.
  const std::vector<std::string> expected = {
      "apps=0000000B,0000000C,0000000D,0000000E", "apps 16 2 64", "resources icon1,icon2 32 1 3 64",
      "favorites icon1,icon2 48 64", "preference pref 48 0"};
  EXPECT_EQ(lines, expected);
}

TEST(KOSQvxAppsAccess, WithoutTheServicesLibraryEveryRequestIsRefused)
{
  kostest::TempDir dir;
  // The probe is copied alone into an empty directory, so the services library is no longer beside
  // it. Each of the four requests must then answer 80004002, which is E_NOINTERFACE.
  const std::string lonely = dir.File("kosqvx_offline_probe");
  std::filesystem::copy_file(Probe(), lonely);
  EXPECT_EQ(RunSteps({"apps"}, {}, lonely), std::vector<std::string>{"apps=80004002,80004002,80004002,80004002"});
}

TEST(KOSQvxAppsRessources, NamesSetAndNot)
{
  KOSQvxAppsRessources ressources;
  KOSBinary content("kept", 4);
  EXPECT_EQ(ressources.GetAppRessource(KOSUnicodeString("icon"), content), E_INVALIDARG);
  // A failed lookup must leave the caller's content as it was.
  EXPECT_EQ(content, KOSBinary("kept", 4));
  ressources.SetAppRessource(KOSUnicodeString("icon"), KOSBinary("one", 3));
  ressources.SetAppRessource(KOSUnicodeString("icon"), KOSBinary("two", 3));
  ressources.SetAppRessource(KOSUnicodeString("banner"), KOSBinary("b", 1));
  EXPECT_EQ(ressources.GetAppRessource(KOSUnicodeString("icon"), content), S_OK);
  EXPECT_EQ(content, KOSBinary("two", 3));
  // The copy must hold its own values: "three" is set in the source afterwards, yet the copy still
  // lists "two".
  const KOSQvxAppsRessources copy = ressources;
  ressources.SetAppRessource(KOSUnicodeString("icon"), KOSBinary("three", 5));
  std::vector<std::string> seen;
  KOSQvxAppsRessources::Iterator it = copy.GetIterator();
  KOSUnicodeString name;
  const KOSBinary* value = nullptr;
  while (it.Next(name, value)) seen.push_back(name.ConvertToUTF8() + "=" + std::string(value->Bytes().begin(), value->Bytes().end()));
  // Iteration goes by name and not by insertion: "icon" was set first but "banner" comes out
  // first.
  EXPECT_EQ(seen, (std::vector<std::string>{"banner=b", "icon=two"}));

  KOSQvxAppsInfos infos;
  infos.Append(KOSQvxAppsInfo());
  // The 3 here is the byte length of "app" and the origin is 1. The 3 expected further down is the
  // origin of a default-made info.
  infos.Append(KOSQvxAppsInfo("app", 3, static_cast<AppsInfoOrigin>(1)));
  KOSQvxAppsInfos::Iterator infoIt = infos.GetIterator();
  const KOSQvxAppsInfo* info = nullptr;
  ASSERT_TRUE(infoIt.Next(info));
  EXPECT_EQ(info->AppsInfosOrigin(), 3);
  EXPECT_TRUE(info->AppsInfosContent().IsEmpty());
  ASSERT_TRUE(infoIt.Next(info));
  EXPECT_EQ(info->AppsInfosOrigin(), 1);
  EXPECT_EQ(info->AppsInfosContent(), KOSBinary("app", 3));
  EXPECT_FALSE(infoIt.Next(info));
}

}  // namespace
