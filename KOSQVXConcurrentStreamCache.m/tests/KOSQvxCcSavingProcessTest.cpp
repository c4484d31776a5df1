// Saves and local saves in cache probes, read by other probes on one shared
// cache: saved streams serve another process's load without a download;
// locally saved streams, locked under a reserved local-save id, survive
// another process's eviction while unlocked ones go.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestSaving.h"
#include "KOSTestTempDir.h"

namespace {

class Probe {
 public:
  Probe(const std::string& iLogDir, const std::string& iRoot, const std::string& iVault, const char* iCacheKb)
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, Env(iLogDir, iCacheKb))
  {
    started = Ask("blstart " + iRoot).rfind("blstart 1 ", 0) == 0 && Ask("tlvault " + iVault) != "tlvault -1";
  }
  std::string Ask(const std::string& iCommand) { return _child.Send(iCommand) ? Line() : "<not sent>"; }
  std::string Line()
  {
    std::string line;
    return _child.ReadLine(line, 900) ? line : "<no line>";
  }
  bool started = false;

 private:
  static kostest::EnvChanges Env(const std::string& iLogDir, const char* iCacheKb)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    return {{"QVX_POWER_IO_CONCURRENT", "2"}, {"QVX_POWER_IO_SIZE_CACHE", iCacheKb}, {"KOS_LOG_DIR", iLogDir}};
  }
  kostest::LiveChild _child;
};

class SavesAcrossProbes : public ::testing::Test {
 protected:
  SavesAcrossProbes() : _root(_dir.File("root")), _vault(_dir.File("vault")) { ::mkdir(_vault.c_str(), 0700); }
  std::unique_ptr<Probe> NewProbe(const char* iCacheKb = "100000")
  {
    auto probe = std::make_unique<Probe>(_dir.File("p" + std::to_string(_made++)), _root, _vault, iCacheKb);
    EXPECT_TRUE(probe->started);
    return probe;
  }
  kostest::TempDir _dir;
  std::string _root, _vault;
  int _made = 0;
};

TEST_F(SavesAcrossProbes, SavedStreamsLoadInAnotherProcessWithoutDownload)
{
  const std::string log = _dir.File("saves.log");
  std::unique_ptr<Probe> saver = NewProbe();
  EXPECT_EQ(saver->Ask("save 30 1 100 7 " + log + " none"), "save 0 100");
  EXPECT_EQ(saver->Ask("save 31 1 20 7 " + log + " none async"), "save 0 20") << "in the helper transfer";
  // The vault has the bytes the save wrote.
  int wrong = 0;
  for (int i = 1; i <= 100; ++i) wrong += kostest::ReadVaultStream(_vault, 30, i) != kostest::SavedBytes(30, i, 7);
  for (int i = 1; i <= 20; ++i) wrong += kostest::ReadVaultStream(_vault, 31, i) != kostest::SavedBytes(31, i, 7);
  EXPECT_EQ(wrong, 0);
  // After the switch, another process loads them from the cache.
  EXPECT_EQ(saver->Ask("blflush"), "blflush 0");
  std::unique_ptr<Probe> loader = NewProbe();
  EXPECT_EQ(loader->Ask("lsverify " + log), "lsverify 0 120 0 0 0");
  EXPECT_EQ(loader->Ask("tlcount"), "tlcount 0");
}

TEST_F(SavesAcrossProbes, LocallySavedStreamsSurviveAnotherProcessEviction)
{
  const std::string log = _dir.File("local.log"), other = _dir.File("saves.log");
  // A cache smaller than what is locally saved alone: a clean evicts every
  // unlocked stream.
  std::unique_ptr<Probe> saver = NewProbe("2");
  const std::string reserved = saver->Ask("idreservels");
  ASSERT_EQ(reserved.rfind("idreservels 0 ", 0), 0u) << reserved;
  const std::string id = reserved.substr(std::string("idreservels 0 ").size());
  EXPECT_EQ(saver->Ask("idaddls " + id), "idaddls 0");
  EXPECT_EQ(saver->Ask("local-save 40 1 10 0 " + log + " none"), "local-save 0 10");
  EXPECT_EQ(saver->Ask("save 41 1 10 0 " + other + " none"), "save 0 10") << "no lock ids outside local save";
  // The saver's own session holds what it committed while it lives: a clean
  // lists it, so that the next start finds it dead.
  EXPECT_EQ(saver->Ask("blflush"), "blflush 0");
  saver.reset();
  std::unique_ptr<Probe> cleaner = NewProbe("2");
  EXPECT_EQ(cleaner->Ask("blflush"), "blflush 0");
  std::unique_ptr<Probe> reader = NewProbe("2");
  EXPECT_EQ(reader->Ask("lsfound 40 1 10"), "lsfound 10");
  EXPECT_EQ(reader->Ask("lsfound 41 1 10"), "lsfound 0");
  // Their bytes are still the saved ones.
  EXPECT_EQ(reader->Ask("lsverify " + log), "lsverify 0 10 0 0 0");
}

}  // namespace
