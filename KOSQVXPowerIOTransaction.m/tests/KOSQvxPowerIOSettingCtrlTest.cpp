// The cache settings: bounds, free space, the local path checks, readings of
// stored values, the process-only delete flag and the start-up snapshot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSComponentRegistry.h"
#include "KOSDiskInfo.h"
#include "KOSEnv.h"
#include "KOSQvxPowerIOSettingCtrl.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

class Repository : public KOSSysSettingController {
 public:
  Repository() : KOSSysSettingController("PLMCache") {}
  using KOSSysSettingController::RemoveAttr;
  using KOSSysSettingController::WriteAttr;
};

KOSIQvxPowerIOSettingAtt_var Att()
{
  KOSIQvxPowerIOSettingAtt_var att;
  EXPECT_EQ(KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, att.ReceiveVoid()), S_OK);
  return att;
}

using KOSISysSettingController_var = KOSVar<KOSISysSettingController, IID_KOSISysSettingController>;

struct PlantReset {
  ~PlantReset() { KOSPlantDiskInfoForTests(std::nullopt, std::nullopt); }
};

TEST(KOSQvxPowerIOSettingCtrl, MaxSizeBoundsAndFreeSpace)
{
  PlantReset reset;
  Repository repository;
  KOSPlantDiskInfoForTests(std::uint64_t(1) << 40, std::nullopt);
  unsigned int mb = 0;
  EXPECT_EQ(Att()->GetCacheMaxSize(mb), E_FAIL);
  EXPECT_EQ(mb, 500u);
  ASSERT_EQ(repository.WriteAttr("CacheMaxSizeUpperBound", KOSUnicodeString("500")), 1);
  struct {
    unsigned int mb;
    HRESULT result;
  } bounds[] = {{9, E_INVALIDARG}, {501, E_INVALIDARG}, {10, S_OK}, {500, S_OK}};
  for (const auto& b : bounds) EXPECT_EQ(Att()->SetCacheMaxSize(b.mb), b.result) << b.mb;
  ASSERT_EQ(Att()->GetCacheMaxSize(mb), S_OK);
  EXPECT_EQ(mb, 500u);
  // An unreadable bound checks none.
  ASSERT_EQ(repository.WriteAttr("CacheMaxSizeUpperBound", KOSUnicodeString("lots")), 1);
  EXPECT_EQ(Att()->SetCacheMaxSize(9), S_OK);
  EXPECT_EQ(Att()->SetCacheMaxSize(100000), S_OK);
  ASSERT_EQ(repository.RemoveAttr("CacheMaxSizeUpperBound"), 1);
  EXPECT_EQ(Att()->SetCacheMaxSize(5), S_OK);
  // Less free space than asked, or none that can be told: nothing stored.
  KOSPlantDiskInfoForTests(400ull * 1048576 - 1, std::nullopt);
  EXPECT_EQ(Att()->SetCacheMaxSize(400), E_OUTOFMEMORY);
  KOSPlantDiskInfoForTests(UINT64_MAX, std::nullopt);
  EXPECT_LT(Att()->SetCacheMaxSize(300), 0);
  ASSERT_EQ(Att()->GetCacheMaxSize(mb), S_OK);
  EXPECT_EQ(mb, 5u);
}

TEST(KOSQvxPowerIOSettingCtrl, LocalPathChecksAndReadings)
{
  PlantReset reset;
  kostest::TempDir dir;
  ASSERT_TRUE(kostest::WriteFile(dir.File("file"), "x"));
  ::mkdir(dir.File("ok").c_str(), 0700);
  ::mkdir(dir.File("readonly").c_str(), 0500);
  EXPECT_EQ(Att()->SetCacheLocalPath(KOSUnicodeString(dir.File("file"))), KOSMakeHR(0x8007000Cu));
  EXPECT_EQ(Att()->SetCacheLocalPath(KOSUnicodeString(dir.File("missing"))), KOSMakeHR(0x80070003u));
  // Mode bits do not stop the superuser; an immutable directory does.
  const bool root = ::geteuid() == 0;
  if (!root || kostest::Pin(dir.File("readonly"), true)) {
    EXPECT_EQ(Att()->SetCacheLocalPath(KOSUnicodeString(dir.File("readonly"))), E_ACCESSDENIED);
    if (root) {
      EXPECT_TRUE(kostest::Pin(dir.File("readonly"), false));
    }
  }
  KOSPlantDiskInfoForTests(std::nullopt, true);
  EXPECT_EQ(Att()->SetCacheLocalPath(KOSUnicodeString(dir.File("ok"))), KOSMakeHR(0x80070032u));
  KOSPlantDiskInfoForTests(std::nullopt, std::nullopt);

  // Stored as given, read expanded with one final "/".
  KOSPutEnv(("KOS_SETTINGS_TEST_DIR=" + dir.path()).c_str());
  ASSERT_EQ(Att()->SetCacheLocalPath(KOSUnicodeString("${KOS_SETTINGS_TEST_DIR}/ok//")), S_OK);
  KOSUnicodeString path;
  ASSERT_EQ(Att()->GetCacheLocalPathUnexpanded(path), S_OK);
  EXPECT_EQ(path.ConvertToUTF8(), "${KOS_SETTINGS_TEST_DIR}/ok//");
  ASSERT_EQ(Att()->GetCacheLocalPath(path), S_OK);
  EXPECT_EQ(path.ConvertToUTF8(), dir.File("ok") + "/");
  EXPECT_EQ(Att()->SetCacheLocalPath(KOSUnicodeString("$KOS_NOT_SET_ANYWHERE/x")), E_INVALIDARG);

  Repository repository;
  ASSERT_EQ(repository.WriteAttr("CacheLocalPath", KOSUnicodeString("CSIDL_LOCAL_APPDATA")), 1);
  ASSERT_EQ(Att()->GetCacheLocalPath(path), S_OK);
  EXPECT_EQ(path.ConvertToUTF8(), std::string(KOSGetEnv("XDG_CACHE_HOME")) + "/");

  unsigned int policy = 9;
  EXPECT_EQ(Att()->GetCacheRemovalPolicy(policy), E_FAIL);
  EXPECT_EQ(policy, 9u);
  for (const char* stored : {"0", "2", "5", "-1"}) {
    ASSERT_EQ(repository.WriteAttr("CacheRemovalPolicy", KOSUnicodeString(stored)), 1);
    ASSERT_EQ(Att()->GetCacheRemovalPolicy(policy), S_OK);
    EXPECT_EQ(policy, std::string(stored) == "0" ? 0u : std::string(stored) == "2" ? 2u : 1u) << stored;
  }
  unsigned char check = 7;
  EXPECT_EQ(Att()->GetCheckCacheCoherency(check), E_FAIL);
  EXPECT_EQ(check, 0);
  ASSERT_EQ(Att()->SetCheckCacheCoherency(5), S_OK);
  ASSERT_EQ(Att()->GetCheckCacheCoherency(check), S_OK);
  EXPECT_EQ(check, 1);
  unsigned int count = 3;
  EXPECT_EQ(Att()->GetCacheMetadataMaxElements(count), E_FAIL);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(Att()->SetCacheMetadataMaxElements(77), S_OK);
  ASSERT_EQ(Att()->GetCacheMetadataMaxElements(count), S_OK);
  EXPECT_EQ(count, 77u);

  // The info of a key carries the functions that lock and unlock it.
  KOSSettingInfo info;
  ASSERT_EQ(Att()->GetCacheMaxSizeInfo(&info), S_OK);
  EXPECT_FALSE(info.IsLocked());
  ASSERT_TRUE(info.GetLockFunc());
  ASSERT_EQ(info.GetLockFunc()(true), S_OK);
  ASSERT_EQ(info.GetInfoFunc()(&info), S_OK);
  EXPECT_TRUE(info.IsLocked());
  KOSPlantDiskInfoForTests(std::uint64_t(1) << 40, std::nullopt);
  EXPECT_EQ(Att()->SetCacheMaxSize(100), E_FAIL);  // locked by the administrator
  ASSERT_EQ(info.GetLockFunc()(false), S_OK);
  EXPECT_EQ(Att()->SetCacheMaxSize(100), S_OK);
}

TEST(KOSQvxPowerIOSettingCtrl, RemoteDiskRefusedUnlessAllowed)
{
  kostest::TempDir dir;
  const std::optional<std::string> unset;
  struct {
    const char* name;
    kostest::EnvChanges env;
    std::string expected;
  } cases[] = {
      {"refused", {{"QVX_ALLOW_REMOTE_DISK", unset}}, "hr=80070032 stored=" + std::string(KOSGetEnv("XDG_CACHE_HOME"))},
      {"allowed", {{"QVX_ALLOW_REMOTE_DISK", "1"}}, "hr=00000000 stored=" + dir.path()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kostest::EnvChanges env = c.env;
    env.push_back({"XDG_CONFIG_HOME", dir.File("config-" + std::to_string(n++))});
    const auto r =
        kostest::RunProbe(kostest::ProgramBeside("kosqvx_powerio_env_probe"), {"remotepath", dir.path()}, env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, c.expected + "\n");
  }
}

TEST(KOSQvxPowerIOSettingCtrl, ReachedThroughTiesAndItsFactory)
{
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, nullptr), E_FAIL);
  EXPECT_EQ(KOSQvxPowerIOSettingCtrl::GetInterface(KOSIID::FromText("{00000000-0000-4000-8000-0000000000AB}"), &p),
            E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);

  KOSIQvxPowerIOSettingAtt_var att = Att();
  KOSISysSettingController_var ctrl;
  ASSERT_EQ(KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSISysSettingController, ctrl.ReceiveVoid()), S_OK);
  ASSERT_TRUE(att && ctrl);
  // Two ties of one controller, which they answer for.
  KOSBaseUnknown* impl = att->GetImpl();
  EXPECT_EQ(ctrl->GetImpl(), impl);
  EXPECT_EQ(KOSQvxPowerIOSettingCtrl::FromInterface(att.get()), impl);
  EXPECT_STREQ(att->IsA(), "KOSQvxPowerIOSettingCtrl");
  EXPECT_EQ(ctrl->IsAKindOf("KOSSysSettingController"), 1);
  EXPECT_EQ(KOSISysSettingController_var::Query(att.get()).get(), ctrl.get());
  EXPECT_EQ(KOSIQvxPowerIOSettingAtt_var::Query(ctrl.get()).get(), att.get());

  // By class name, through the extension's factory: the same controller.
  KOSISysSettingController_var made;
  ASSERT_EQ(KOSInstantiateComponent("KOSQvxPowerIOSettingCtrl", IID_KOSISysSettingController, made.ReceiveVoid()),
            S_OK);
  EXPECT_EQ(made.get(), ctrl.get());
  KOSIQvxPowerIOSettingAtt_var madeAtt;
  ASSERT_EQ(KOSInstantiateComponent("KOSQvxPowerIOSettingCtrl", IID_KOSIQvxPowerIOSettingAtt, madeAtt.ReceiveVoid()),
            S_OK);
  EXPECT_EQ(madeAtt.get(), att.get());
  KOSVar<KOSICreateInstance, IID_KOSICreateInstance> factory = KOSVar<KOSICreateInstance, IID_KOSICreateInstance>::Query(impl);
  ASSERT_TRUE(factory);
  EXPECT_STREQ(factory->GetImpl()->IsA(), "KOSQvxPowerIOSettingCtrl");
  EXPECT_EQ(factory->CreateInstance(nullptr), E_FAIL);
  KOSISysSettingController_var fromFactory;
  ASSERT_EQ(factory->CreateInstance(fromFactory.ReceiveVoid()), S_OK);
  EXPECT_EQ(fromFactory.get(), ctrl.get());

  // The settings-controller interface works on the repository the attributes read.
  KOSSettingInfo info;
  ASSERT_EQ(ctrl->Lock("CacheRemovalPolicy"), S_OK);
  ASSERT_EQ(att->GetCacheRemovalPolicyInfo(&info), S_OK);
  EXPECT_TRUE(info.IsLocked());
  EXPECT_EQ(att->SetCacheRemovalPolicy(2), E_FAIL);
  ASSERT_EQ(ctrl->Unlock("CacheRemovalPolicy"), S_OK);
  ASSERT_EQ(ctrl->GetInfo("CacheRemovalPolicy", &info), S_OK);
  EXPECT_FALSE(info.IsLocked());
  EXPECT_EQ(ctrl->Commit(0), S_OK);

  const std::string registry = KOSComponentRegistry::Get().Describe();
  for (const char* line : {"tie KOSQvxPowerIOSettingCtrl KOSISysSettingController\n",
                           "tie KOSQvxPowerIOSettingCtrl KOSIQvxPowerIOSettingAtt\n",
                           "extension KOSQvxPowerIOSettingCtrlExt of KOSQvxPowerIOSettingCtrl for KOSICreateInstance\n"})
    EXPECT_NE(registry.find(line), std::string::npos) << line;
}

TEST(KOSQvxPowerIOSettingCtrl, WithoutADefaultPathNothingIsMade)
{
  const std::optional<std::string> unset;
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_powerio_env_probe"), {"controller"},
                                   {{"HOME", unset}, {"XDG_CACHE_HOME", unset}, {"MKUQT_TMP", unset}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "interface=80004005 store=80004005 check=80004005 pc=80004005 local=0 path=\n");
}

TEST(KOSQvxPowerIOSettingCtrl, DeleteCacheLivesInOneProcess)
{
  const std::string probe = kostest::ProgramBeside("kosqvx_powerio_env_probe");
  auto r = kostest::RunProbe(probe, {"setdelete"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "delete=1\n");
  r = kostest::RunProbe(probe, {"getdelete"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "delete=0\n");
}

TEST(KOSQvxPowerIOSettingCtrl, SnapshotSeesAChangeAnotherProcessWrote)
{
  KOSQvxPowerIOSettingCtrl& ctrl = *KOSQvxPowerIOSettingCtrl::FromInterface(Att().get());
  Repository().RemoveAttr("CacheRemovalPolicy");
  unsigned char changed = 7;
  EXPECT_EQ(ctrl.CheckCacheSettingChange(changed), S_FALSE);
  EXPECT_EQ(changed, 0);
  // Without a stored policy no snapshot is taken.
  EXPECT_EQ(ctrl.StoreInitialCacheSetting(), E_FAIL);
  EXPECT_EQ(ctrl.CheckCacheSettingChange(changed), S_FALSE);
  ASSERT_EQ(Att()->SetCacheRemovalPolicy(2), S_OK);
  ASSERT_EQ(ctrl.StoreInitialCacheSetting(), S_OK);
  ASSERT_EQ(ctrl.CheckCacheSettingChange(changed), S_OK);
  EXPECT_EQ(changed, 0);
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_powerio_env_probe"), {"CacheMaxSize=700"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  ASSERT_EQ(ctrl.CheckCacheSettingChange(changed), S_OK);
  EXPECT_EQ(changed, 1);
}

}  // namespace
