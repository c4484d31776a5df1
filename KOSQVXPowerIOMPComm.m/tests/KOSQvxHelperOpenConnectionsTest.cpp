// 1,000 streams of a directory vault opened through the front's
// OpenConnections in one cache probe, the transfer in a real helper process;
// another probe on the same cache then finds them all and reads them without
// a download, with the vault's digests.
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestLoading.h"
#include "KOSTestTempDir.h"

namespace {

// Drives a cache probe as a live child process, one command and one answer line at a time, to show
// that streams loaded through a helper by one process can be read by a second. Both probes share
// the cache root and the vault but have their own log directories. Each load writes a digest log,
// which ReadLog turns into a map from stream index to digest. The first log is compared with the
// second and with digests computed here from the vault's bytes.
class Probe {
 public:
  Probe(const std::string& iLogDir, const std::string& iRoot, const std::string& iVault)
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, Env(iLogDir))
  {
    // The vault is set just after a successful start, since && skips the second command otherwise.
    started = Ask("blstart " + iRoot).rfind("blstart 1 ", 0) == 0 && Ask("tlvault " + iVault) != "tlvault -1";
  }
  // A failure comes back as text in angle brackets, so a comparison with an expected answer fails
  // and shows the reason.
  std::string Ask(const std::string& iCommand)
  {
    std::string line;
    if (!_child.Send(iCommand)) return "<not sent " + iCommand + ">";
    return _child.ReadLine(line, 900) ? line : "<no line>";
  }
  bool started = false;

 private:
  // Runs while the child's constructor arguments are built, so the log directory exists before the
  // process starts.
  static kostest::EnvChanges Env(const std::string& iLogDir)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    return {{"QVX_POWER_IO_CONCURRENT", "2"}, {"KOS_LOG_DIR", iLogDir}, {"QVX_TIME_OUT", "1000"},
            {"QVX_NB_PROCESS_TO_START", "1"}};
  }
  kostest::LiveChild _child;
};

std::string Md5Hex(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  std::ostringstream hex;
  // The width lasts for one output and must be set for each byte; without the zero fill 0x0a would
  // lose its leading digit. The cast prints a number, not a character.
  for (unsigned int i = 0; i < length; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return hex.str();
}

std::map<int, std::string> ReadLog(const std::string& iPath)
{
  std::map<int, std::string> digests;
  std::ifstream in(iPath);
  int set = 0, index = 0;
  std::string md5;
  // Stops at the first line that doesn't parse. A missing log gives an empty map, which the test's
  // size check catches.
  while (in >> set >> index >> md5)
    if (set == 1) digests[index] = md5;
  return digests;
}

TEST(KOSQvxHelperOpenConnections, AThousandStreamsCopiedByAHelperAreReadByAnotherProcessWithTheirDigests)
{
  // Declared before the probes, so it is destroyed after both of them.
  kostest::TempDir dir;
  const std::string root = dir.File("root"), vault = dir.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  constexpr int kStreams = 1000;
  ASSERT_TRUE(kostest::WriteVaultStreams(vault, 1, 1, kStreams));
  Probe a(dir.File("a"), root, vault);
  ASSERT_TRUE(a.started);
  const std::string n = std::to_string(kStreams);
  EXPECT_EQ(a.Ask("async-load 1 7 " + n + " " + n + " mp " + dir.File("a.md5")),
            "async-load 0 0 " + n + " 0 progress yes")
      << "committed, none downloaded in the probe itself";
  // Comes before the second probe looks for the streams.
  EXPECT_EQ(a.Ask("blflush").rfind("blflush ", 0), 0u);
  Probe b(dir.File("b"), root, vault);
  ASSERT_TRUE(b.started);
  // Waits until all 1000 streams are found, so that the load after it doesn't start on a partly
  // filled cache.
  EXPECT_EQ(b.Ask("tlwaitfind 1 1 " + n + " 240"), "tlwaitfind " + n);
  EXPECT_EQ(b.Ask("async-load 1 9 " + n + " " + n + " callback " + dir.File("b.md5")),
            "async-load 0 0 " + n + " 0")
      << "every stream from the cache";
  const std::map<int, std::string> loadedA = ReadLog(dir.File("a.md5")), loadedB = ReadLog(dir.File("b.md5"));
  // Checked first because two empty maps would compare as equal.
  ASSERT_EQ(loadedA.size(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(loadedA, loadedB);
  int wrong = 0;
  // Equal logs show just that both probes agree; this ties them to the vault's content. Adding up
  // the mismatches gives one failure with a total instead of up to 1000.
  for (const auto& [index, md5] : loadedA) wrong += md5 != Md5Hex(kostest::VaultBytes(1, index));
  EXPECT_EQ(wrong, 0);
}

}  // namespace
