// The cache services: suffix, forced choices and their window, the transient
// switch, the machine's cache path, the temporary root and its sites.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSDiskInfo.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

// The current image while recording: a directory and a transaction.
class RecordingImage : public QvxSessionImageAdapter {
 public:
  // A fixed path lets the test tell that the answer came from this image.
  HRESULT GetImagePath(KOSUnicodeString& oPath) override
  {
    oPath = "/img";
    return S_OK;
  }
  KOSUnicodeString GetTransactionName() override { return "T1"; }
};

// Takes the variable out of the probe's environment. That differs from setting it to "", which
// still counts as present, as the transient switch shows.
const std::optional<std::string> kUnset;

// Each call starts a new process, because forced paths and the started state last as long as the
// process does. A bad exit code is recorded as a failure and the output is still returned, so the
// comparison in the caller runs too.
std::string RunSteps(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv = {},
                const char* iProgram = "kosqvx_cache_services_probe")
{
  const auto r = kostest::RunProbe(kostest::ProgramBeside(iProgram), iSteps, iEnv);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return r.out;
}

TEST(KOSQvxCacheServices, SuffixWithAndWithoutLevelAndPerServer)
{
  EXPECT_EQ(RunSteps({"level", "-1", "suffix"}, {{"QVX_CACHE_PER_SERVER", kUnset}}), "suffix PLM_CACHE\n");
  EXPECT_EQ(RunSteps({"level", "3", "suffix"}, {{"QVX_CACHE_PER_SERVER", kUnset}}), "suffix PLM_CACHE_R3\n");
  // Per-server caches add "_R" when VKM_UQT_PROVIDER is absent. With the provider set to "TST" the
  // suffix is the plain release one again.
  EXPECT_EQ(RunSteps({"level", "3", "suffix"}, {{"QVX_CACHE_PER_SERVER", "1"}, {"VKM_UQT_PROVIDER", kUnset}}),
            "suffix PLM_CACHE_R3_R\n");
  EXPECT_EQ(RunSteps({"level", "3", "suffix"}, {{"QVX_CACHE_PER_SERVER", "1"}, {"VKM_UQT_PROVIDER", "TST"}}),
            "suffix PLM_CACHE_R3\n");
}

TEST(KOSQvxCacheServices, ForcingOnlyBeforeTheStartAndOutsideTheMainApplication)
{
  // The first path is accepted, and after init both forcing calls answer E_FAIL, 80004005. The
  // refused "/b" doesn't replace "/a", and the cache isn't made transient.
  EXPECT_EQ(RunSteps({"force", "/a", "init", "force", "/b", "forcetransient", "getforce", "transient"},
                {{"PLMCacheMustBeTransient", kUnset}}),
            "force 00000000\ninit\nforce 80004005\nforcetransient 80004005\ngetforce /a\ntransient 0\n");
  // Under the main application's name forcing is refused even before init, so no path is kept.
  EXPECT_EQ(RunSteps({"force", "/a", "forcetransient", "getforce", "transient"}, {{"PLMCacheMustBeTransient", kUnset}},
                "OrbexSuite"),
            "force 80004005\nforcetransient 80004005\ngetforce \ntransient 0\n");
  // The switch read before the start keeps the cache transient after it.
  EXPECT_EQ(RunSteps({"transient", "init", "transient"}, {{"PLMCacheMustBeTransient", ""}}), "transient 1\ninit\ntransient 1\n");
  // Read for the first time after the start, the same variable has no effect.
  EXPECT_EQ(RunSteps({"init", "transient"}, {{"PLMCacheMustBeTransient", ""}}), "init\ntransient 0\n");
}

TEST(KOSQvxCacheServices, MachineCachePathForForcedSetHarnessAndRemoteRoots)
{
  kostest::TempDir dir;
  const std::string suffix = "/PLM_CACHE_R7";
  // A configuration directory of its own keeps the account's settings out, so the cache path
  // setting has its default value.
  const kostest::EnvChanges base = {{"QVX_CACHE_PER_SERVER", kUnset}, {"XDG_CONFIG_HOME", dir.path()}};
  // Adds a case's own variables to the common ones, so each case states only what differs.
  auto with = [&](kostest::EnvChanges iMore) {
    kostest::EnvChanges env = base;
    env.insert(env.end(), iMore.begin(), iMore.end());
    return env;
  };
  // A forced path wins, but the suffix is still appended to it: "/forced" becomes
  // "/forced/PLM_CACHE_R7".
  EXPECT_EQ(RunSteps({"level", "7", "force", "/forced", "pc", "0"}, with({})), "force 00000000\npc 1 /forced" + suffix + "\n");
  EXPECT_EQ(RunSteps({"level", "7", "pc", "1"}, with({{"MKUQT_TMP", "/mk"}})), "pc 1 /mk" + suffix + "\n");
  // With both variables set and the argument 0, the root comes from VKM_UQT_TMP; the case above
  // passes 1 and gets MKUQT_TMP.
  EXPECT_EQ(RunSteps({"level", "7", "pc", "0"}, with({{"MKUQT_TMP", "/mk"}, {"VKM_UQT_TMP", "/vk"}})),
            "pc 1 /vk" + suffix + "\n");
  // Outside a test run: the setting, expanded (its default is $XDG_CACHE_HOME).
  EXPECT_EQ(RunSteps({"level", "7", "pc", "1"}, with({{"MKUQT_TMP", kUnset}, {"XDG_CACHE_HOME", "/home/u/.cache"}})),
            "pc 1 /home/u/.cache" + suffix + "\n");

  // A remote root gives no path.
  KOSPlantDiskInfoForTests(std::nullopt, true);
  // Both outputs start with values that the call has to replace: a remote root must give an empty
  // path and a flag of 0, with S_OK as the answer.
  KOSUnicodeString path("x");
  unsigned char local = 9;
  EXPECT_EQ(KOSQvxCacheServices::GetInitSettingsForPC(path, local, 1), S_OK);
  // Takes the planted disk answer back. This part runs in the test process itself, so later tests
  // would see it otherwise.
  KOSPlantDiskInfoForTests(std::nullopt, std::nullopt);
  EXPECT_EQ(local, 0);
  EXPECT_TRUE(path.IsEmpty());
}

TEST(KOSQvxCacheServices, TemporaryRootOrderAndPrivateKOSTemp)
{
  kostest::TempDir dir;
  // Does not exist yet; the case that reaches KOSTemp has to create it.
  const std::string missing = dir.File("made");
  // Removes the variables ranked above TMPDIR, so that values inherited from the caller can't
  // decide a case.
  const kostest::EnvChanges none = {{"NUX_DEBUG_VVS_TemporaryRootDirectory", kUnset}, {"VKM_UQT_TMP", kUnset},
                                    {"KOSTemp", kUnset}, {"TMPDIR", dir.path()}};
  // The additions come after the defaults and must override an entry of the same name, since each
  // of them replaces an unset variable.
  auto with = [&](kostest::EnvChanges iMore) {
    kostest::EnvChanges env = none;
    env.insert(env.end(), iMore.begin(), iMore.end());
    return env;
  };
  // All candidates are set, so this shows the first in rank. The next cases drop the highest one
  // each time: VKM_UQT_TMP, then KOSTemp, then TMPDIR.
  EXPECT_EQ(RunSteps({"temproot"}, with({{"NUX_DEBUG_VVS_TemporaryRootDirectory", "/n"}, {"VKM_UQT_TMP", "/v"},
                                    {"KOSTemp", missing}})),
            "temproot 00000000 /n\n");
  EXPECT_EQ(RunSteps({"temproot"}, with({{"VKM_UQT_TMP", "/v"}, {"KOSTemp", missing}})), "temproot 00000000 /v\n");
  EXPECT_EQ(RunSteps({"temproot"}, with({{"KOSTemp", missing}})), "temproot 00000000 " + missing + "\n");
  struct stat st;
  // lstat doesn't follow links, so this proves a real directory and not a link to one.
  ASSERT_EQ(::lstat(missing.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may enter a directory that the service creates.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(RunSteps({"temproot"}, with({})), "temproot 00000000 " + dir.path() + "\n");
  // A link, or a directory others may write, is refused.
  ASSERT_EQ(::symlink(missing.c_str(), dir.File("link").c_str()), 0);
  // The link leads to the private directory accepted above, so it is refused for being a link and
  // for nothing else. The path stays empty on refusal.
  EXPECT_EQ(RunSteps({"temproot"}, with({{"KOSTemp", dir.File("link")}})), "temproot 80070005 \n");
  ::mkdir(dir.File("open").c_str(), 0777);
  ::chmod(dir.File("open").c_str(), 0777);
  // The chmod above is needed because the umask can take write bits away from the mode given to
  // mkdir.
  EXPECT_EQ(RunSteps({"temproot"}, with({{"KOSTemp", dir.File("open")}})), "temproot 80070005 \n");
}

TEST(KOSQvxCacheServices, TemporarySiteRegisteredOnceWithItsProperties)
{
  int first = 0, second = 0;
  ASSERT_EQ(KOSQvxExposedCacheServices::RegisterTemporaryCacheFileVaultSite(KOSUnicodeString("TempSite"), first), S_OK);
  // The second registration of a name succeeds and returns the index of the first, so callers
  // needn't check beforehand.
  ASSERT_EQ(KOSQvxExposedCacheServices::RegisterTemporaryCacheFileVaultSite(KOSUnicodeString("TempSite"), second), S_OK);
  EXPECT_EQ(first, second);
  int found = 0;
  EXPECT_EQ(KOSQvxExposedCacheServices::FindIndexOfVaultSiteFromName(KOSUnicodeString("TempSite"), found), S_OK);
  EXPECT_EQ(found, first);
  EXPECT_EQ(KOSQvxExposedCacheServices::FindIndexOfVaultSiteFromName(KOSUnicodeString("NoSite"), found), E_FAIL);
  KOSVVSUnicodeStringHashtable properties;
  ASSERT_EQ(KOSVVSPLMAndVaultSiteManager::GetVaultSiteDeclaredProperties(first, properties), S_OK);
  const auto keys = properties.Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ConvertToUTF8(), "FVS.SessionCacheHead");
  EXPECT_EQ(keys[1].ConvertToUTF8(), "FVS.SessionLifeCycleBehaviour");
  KOSUnicodeString head, life;
  properties.Get(keys[0], head);
  properties.Get(keys[1], life);
  // The test process needs VKM_UQT_TMP set, and no variable of higher rank, for this head to be
  // the right one.
  EXPECT_EQ(head.ConvertToUTF8(), std::string(std::getenv("VKM_UQT_TMP")) + "/TempSite");
  EXPECT_EQ(life.ConvertToUTF8(), "Transient");
  struct stat st;
  // Registering the site also creates its directory, private to the owner.
  ASSERT_EQ(::lstat(head.ConvertToUTF8().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The name becomes one directory below the root, so a name that climbs, has a separator or is
  // empty is refused.
  for (const char* bad : {"..", "a/b", ""})
    EXPECT_EQ(KOSQvxExposedCacheServices::RegisterTemporaryCacheFileVaultSite(KOSUnicodeString(bad), found),
              E_ACCESSDENIED)
        << bad;

  // Actions before a clear run in order; hard links are refused while recording.
  std::string order;
  KOSQvxExposedCacheServices::RegisterActionToRunBeforeEachCacheClear([&] { order += "a"; });
  KOSQvxExposedCacheServices::RegisterActionToRunBeforeEachCacheClear([&] { order += "b"; });
  KOSQvxExposedCacheServices::RunActionsBeforeCacheClear();
  EXPECT_EQ(order, "ab");
  KOSVVSUrl url;
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  // The recording state needs both the active reason and a current image; setting them by hand
  // avoids starting a real session.
  coordinator->SetReasonForTest(KOSQvxBaseSessionCoordinator::Reason_Active);
  coordinator->SetCurrentImageForTest(KOSQvxSessionImageDescriptor_var(new RecordingImage));
  // S_FALSE also passes a SUCCEEDED test, so a caller has to compare with S_OK to learn that hard
  // links are not supported.
  EXPECT_EQ(KOSQvxExposedCacheServices::SupportHardLink(url), S_FALSE);
  KOSUnicodeString text;
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(text), S_OK);
  EXPECT_EQ(text.ConvertToUTF8(), "/img");
  EXPECT_EQ(KOSQvxServicesForSIM::GetTransactionName(text), S_OK);
  EXPECT_EQ(text.ConvertToUTF8(), "T1");
  QvxSessionCoordinatorInstance::DeleteCoordinator();
  // Without a coordinator the two services differ: the image path is an error, while the
  // transaction name succeeds and is empty.
  EXPECT_EQ(KOSQvxServicesForSIM::GetImagePath(text), E_FAIL);
  EXPECT_EQ(KOSQvxServicesForSIM::GetTransactionName(text), S_OK);  // the image of no local save
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_FALSE(KOSQvxServicesForSIM::IsSessionRecordingActive());
  QvxSessionCoordinatorInstance::DeleteCoordinator();
}

}  // namespace
