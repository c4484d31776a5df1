// Settings repositories shared by processes: typed reads and writes, locks,
// concurrent writers and a writer killed mid-write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "KOSKeyValueFile.h"
#include "KOSSysSettingController.h"
#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// Makes the attribute methods public so that the tests can call them directly. The default name
// must be the one that kos_settings_probe uses, since the tests read back what that process wrote.
class Repository : public KOSSysSettingController {
 public:
  explicit Repository(const char* iName = "ProbeRepository") : KOSSysSettingController(iName) {}
  using KOSSysSettingController::ReadAttr;
  using KOSSysSettingController::RemoveAttr;
  using KOSSysSettingController::WriteAttr;
};

TEST(KOSSysSettingController, TypedValuesLocksAndInfo)
{
  Repository repository("TypedRepository");
  ASSERT_FALSE(repository.GetRepositoryPath().empty());
  // rfind from position 0 tests for a prefix. XDG_CONFIG_HOME must be set, because a std::string
  // cannot be built from a null pointer.
  EXPECT_EQ(repository.GetRepositoryPath().rfind(std::string(std::getenv("XDG_CONFIG_HOME")), 0), 0u);
  std::uint32_t u = 7;
  std::int32_t i = 7;
  bool b = true;
  KOSUnicodeString s("keep");
  // A missing key returns 0 and leaves the caller's variable as it was, here 7.
  EXPECT_EQ(repository.ReadAttr("Missing", u), 0);
  EXPECT_EQ(u, 7u);
  // 4000000000 fits in 32 bits unsigned but is above 2147483647, the signed limit, so the int32
  // read below must return 0.
  EXPECT_EQ(repository.WriteAttr("Size", std::uint32_t(4000000000u)), 1);
  EXPECT_EQ(repository.WriteAttr("Policy", std::int32_t(-5)), 1);
  EXPECT_EQ(repository.WriteAttr("Check", true), 1);
  // The tab and the newline must come back unchanged.
  EXPECT_EQ(repository.WriteAttr("Path", KOSUnicodeString("/a\tb\nc")), 1);
  EXPECT_EQ(repository.ReadAttr("Size", u), 1);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(repository.ReadAttr("Size", i), 0);  // does not fit
  EXPECT_EQ(repository.ReadAttr("Policy", i), 1);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(repository.ReadAttr("Policy", u), 0);
  EXPECT_EQ(repository.ReadAttr("Check", b), 1);
  EXPECT_TRUE(b);
  EXPECT_EQ(repository.ReadAttr("Path", s), 1);
  EXPECT_EQ(s.ConvertToUTF8(), "/a\tb\nc");
  EXPECT_EQ(repository.ReadAttr("Path", b), 0);

  KOSSettingInfo info;
  ASSERT_EQ(repository.GetInfo("Size", &info), S_OK);
  EXPECT_FALSE(info.IsLocked());
  ASSERT_EQ(repository.Lock("Size"), S_OK);
  ASSERT_EQ(repository.GetInfo("Size", &info), S_OK);
  EXPECT_TRUE(info.IsLocked());
  EXPECT_EQ(repository.WriteAttr("Size", std::uint32_t(1)), 0);
  // A fresh controller with the same name is refused too, so the lock belongs to the stored
  // setting and not to the object that set it.
  EXPECT_EQ(Repository("TypedRepository").WriteAttr("Size", std::uint32_t(1)), 0);  // for every controller
  EXPECT_EQ(repository.ReadAttr("Size", u), 1);
  EXPECT_EQ(u, 4000000000u);
  ASSERT_EQ(repository.Unlock("Size"), S_OK);
  EXPECT_EQ(repository.WriteAttr("Size", std::uint32_t(1)), 1);
  EXPECT_EQ(repository.RemoveAttr("Size"), 1);
  EXPECT_EQ(repository.ReadAttr("Size", u), 0);
  EXPECT_EQ(repository.Commit(0), S_OK);
}

// Each writer changes only its own key, but both share one repository. If one saved over the
// other's update from an old copy, a final value could be lost.
TEST(KOSSysSettingController, TwoWritersAndAReaderKeepEveryLastValue)
{
  const std::string probe = kostest::ProgramBeside("kos_settings_probe");
  // The reader is started first so that it can overlap with both writers.
  kostest::LiveChild reader(probe, {"read", "KeyA", "KeyB", "300"});
  kostest::LiveChild writerA(probe, {"write", "KeyA", "200"});
  kostest::LiveChild writerB(probe, {"write", "KeyB", "200"});
  EXPECT_EQ(writerA.Wait(), 0);
  EXPECT_EQ(writerB.Wait(), 0);
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line, 120));
  EXPECT_EQ(line, "bad 0");
  EXPECT_EQ(reader.Wait(), 0);
  Repository repository;
  KOSUnicodeString value;
  ASSERT_EQ(repository.ReadAttr("KeyA", value), 1);
  // 200 writes numbered from 0 end with 199.
  EXPECT_EQ(value.ConvertToUTF8(), "KeyA-199");
  ASSERT_EQ(repository.ReadAttr("KeyB", value), 1);
  EXPECT_EQ(value.ConvertToUTF8(), "KeyB-199");
}

TEST(KOSSysSettingController, AWriterKilledMidWriteLeavesAWholeFile)
{
  Repository repository;
  // Written before the probe starts, so it shows whether rewriting "Busy" damages another key.
  ASSERT_EQ(repository.WriteAttr("Other", KOSUnicodeString("untouched")), 1);
  kostest::LiveChild writer(kostest::ProgramBeside("kos_settings_probe"), {"loop", "Busy"});
  std::string line;
  ASSERT_TRUE(writer.ReadLine(line));
  KOSUnicodeString value;
  // Let it rewrite the file a few times, then kill it wherever it is.
  for (int i = 0; i < 2000 && repository.ReadAttr("Busy", value) == 0; ++i) usleep(1000);
  // The loop above ends once "Busy" can be read, or after 2000 tries, so the kill normally comes
  // when a value is already stored. If none ever appeared, the read below fails.
  writer.Kill(SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
  ASSERT_EQ(repository.ReadAttr("Busy", value), 1);
  // A value cut short would have fewer than 3000 characters here and fail the comparison.
  EXPECT_EQ(value.ConvertToUTF8().substr(0, 3000), std::string(3000, 'v'));
  ASSERT_EQ(repository.ReadAttr("Other", value), 1);
  EXPECT_EQ(value.ConvertToUTF8(), "untouched");
  // The next writer replaces whatever temporary file the dead one left.
  EXPECT_EQ(repository.WriteAttr("Other", KOSUnicodeString("after")), 1);
}

}  // namespace
