// Asynchronous loads and unloads in cache probes on one shared cache: what
// one probe loaded (callback form) and unloaded under a local-save id,
// another finds after the cleaner's switch and loads in a helper transfer
// with no download, every committed stream's MD5 the vault's.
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

// Drives two live cache probes over one cache root and one vault directory, by text commands
// answered with one line each. A Probe sends its child the root and the vault from the
// constructor, so started has to be checked before other commands. The test writes 200 streams,
// lets the first probe load them and unload 50 of them again, then waits until the second finds
// them all before that one loads. The MD5 logs the probes wrote are last compared with each other
// and with the vault's bytes.
class Probe {
 public:
  Probe(const std::string& iLogDir, const std::string& iRoot, const std::string& iVault)
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, Env(iLogDir))
  {
    started = Ask("blstart " + iRoot).rfind("blstart 1 ", 0) == 0 && Ask("tlvault " + iVault) != "tlvault -1";
  }
  // A command that cannot be sent, or gets no line in time, returns a text in angle brackets, so
  // an EXPECT_EQ on the answer fails and prints it.
  std::string Ask(const std::string& iCommand)
  {
    std::string line;
    if (!_child.Send(iCommand)) return "<not sent " + iCommand + ">";
    return _child.ReadLine(line, 900) ? line : "<no line>";
  }
  bool started = false;

 private:
  // Evaluated as an argument of _child's constructor, so the log directory exists before the child
  // starts.
  static kostest::EnvChanges Env(const std::string& iLogDir)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    return {{"QVX_POWER_IO_CONCURRENT", "2"}, {"KOS_LOG_DIR", iLogDir}};
  }
  kostest::LiveChild _child;
};

std::string Md5Hex(const std::string& iBytes)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(iBytes.data(), iBytes.size(), digest, &length, EVP_md5(), nullptr);
  std::ostringstream hex;
  for (unsigned int i = 0; i < length; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return hex.str();
}

// A probe's MD5 log: index -> digest (the streams of set 1).
std::map<int, std::string> ReadLog(const std::string& iPath)
{
  std::map<int, std::string> digests;
  std::ifstream in(iPath);
  int set = 0, index = 0;
  std::string md5;
  // A repeated index overwrites its digest, so the map's size counts distinct streams, not lines.
  while (in >> set >> index >> md5)
    if (set == 1) digests[index] = md5;
  return digests;
}

TEST(AsyncLoadingInProbes, WhatOneLoadedAndUnloadedAnotherFindsWithItsBytes)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root"), vault = dir.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  constexpr int kStreams = 200;
  ASSERT_TRUE(kostest::WriteVaultStreams(vault, 1, 1, kStreams));
  Probe a(dir.File("a"), root, vault), b(dir.File("b"), root, vault);
  ASSERT_TRUE(a.started && b.started);

  const std::string n = std::to_string(kStreams);
  // Drawing 200 distinct indexes from 1..200 takes every stream whatever the seed, hence 200
  // committed and 200 downloaded.
  EXPECT_EQ(a.Ask("async-load 1 7 " + n + " " + n + " callback " + dir.File("a.md5")),
            "async-load 0 0 " + n + " " + n);
  const std::string unloaded = a.Ask("unload 1 1 50 ls " + dir.File("u.md5"));
  EXPECT_EQ(unloaded.rfind("unload 0 50 ", 0), 0u) << unloaded;
  EXPECT_EQ(a.Ask("blflush").rfind("blflush ", 0), 0u);
  // Has to precede b's load: a stream not yet found would be downloaded, and the last number would
  // not be 0.
  EXPECT_EQ(b.Ask("tlwaitfind 1 1 " + n + " 240"), "tlwaitfind " + n);
  EXPECT_EQ(b.Ask("async-load 1 9 " + n + " " + n + " helper " + dir.File("b.md5")),
            "async-load 0 0 " + n + " 0")
      << "every stream from the cache";

  const std::map<int, std::string> loadedA = ReadLog(dir.File("a.md5")), loadedB = ReadLog(dir.File("b.md5")),
                                   unloadedA = ReadLog(dir.File("u.md5"));
  // Fatal on purpose: at() below throws when an index is missing.
  ASSERT_EQ(loadedA.size(), static_cast<std::size_t>(kStreams));
  ASSERT_EQ(unloadedA.size(), 50u);
  EXPECT_EQ(loadedA, loadedB);
  int wrong = 0;
  for (const auto& [index, md5] : loadedA) wrong += md5 != Md5Hex(kostest::VaultBytes(1, index));
  for (const auto& [index, md5] : unloadedA) wrong += md5 != loadedA.at(index);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
