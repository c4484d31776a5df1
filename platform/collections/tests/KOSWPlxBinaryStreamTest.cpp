/*
 * Runs KOSWPlxBinaryStream against real files in a temporary directory that each test makes for
 * itself. The tests cover a plain write and read back, refused opens, symbolic links, and the
 * atomic replace that takes effect at Close. Outcomes are also checked outside the stream, through
 * file content and directory listings, so a good return code alone does not pass. The last test
 * forks a writer and kills it in the middle of a replace, with a pipe to order the two processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KOSTestTempDir.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// The i / 7 term keeps the bytes from repeating every 256 positions, so a lost, repeated or
// shifted block shows up in a comparison. Byte 0 is 0, while byte 256 is (33536 + 36) & 0xFF = 36.
std::vector<char> Pattern(std::size_t iCount)
{
  std::vector<char> bytes(iCount);
  for (std::size_t i = 0; i < iCount; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// Names of the entries of a directory, without "." and "..".
std::vector<std::string> Entries(const std::string& iDir)
{
  // The names come in readdir's order, which is unspecified, so compare a list of several names by
  // size or sort it first.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(iDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// The descriptor flags of this process's open descriptor on iPath, or -1.
int DescriptorFlagsOf(const std::string& iPath)
{
  // Entries has closed its own directory descriptor before this loop starts, although that
  // descriptor's number may be in the list. Its readlink then fails and the length test skips it.
  for (const std::string& n : Entries("/proc/self/fd")) {
    char target[4096];
    // readlink adds no terminating null, so the string below is built from the returned length.
    const ssize_t len = ::readlink(("/proc/self/fd/" + n).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == iPath) return ::fcntl(std::stoi(n), F_GETFD);
  }
  return -1;
}

TEST(KOSWPlxBinaryStream, WrittenBytesReadBackThenEnd)
{
  kostest::TempDir dir;
  const std::string path = dir.File("data.bin");
  const std::vector<char> bytes = Pattern(300000);

  KOSIPlxBinaryStream* out = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "wb", out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(FD_CLOEXEC, DescriptorFlagsOf(path) & FD_CLOEXEC);
  ASSERT_EQ(S_OK, out->Write(bytes.data(), 131072));
  // The second write takes the remaining 168928 bytes, so the position of 300000 checked below is
  // a sum over both calls.
  ASSERT_EQ(S_OK, out->Write(bytes.data() + 131072, static_cast<std::int64_t>(bytes.size()) - 131072));
  std::int64_t position = 0, size = 0;
  EXPECT_EQ(S_OK, out->GetPosition(position));
  EXPECT_EQ(300000, position);
  EXPECT_LT(out->Read(&position, 1), 0) << "a write stream cannot read";
  EXPECT_EQ(S_OK, out->Close());
  // Closing twice is allowed and succeeds again; the object itself lives until Release.
  EXPECT_EQ(S_OK, out->Close());
  EXPECT_LT(out->Write(bytes.data(), 1), 0) << "a closed stream refuses writes";
  out->Release();

  KOSWPlxBinaryStream in;
  KOSIPlxBinaryStream* raw = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateFileStream(path.c_str(), "rb", raw));
  in.Reset(raw);
  EXPECT_EQ(S_OK, in.Get()->GetSize(size));
  EXPECT_EQ(300000, size);
  EXPECT_LT(in.Get()->Write(bytes.data(), 1), 0) << "a read stream cannot write";
  std::vector<char> back;
  // The size does not divide 300000: with full reads the loop gets four chunks of 70000, then one
  // of 20000, then 0 for the end. Shorter reads pass as well, since only the joined bytes are
  // compared.
  char chunk[70000];
  for (;;) {
    const std::int64_t n = in.Get()->Read(chunk, sizeof chunk);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    back.insert(back.end(), chunk, chunk + n);
  }
  EXPECT_EQ(bytes, back);
  EXPECT_EQ(0, in.Get()->Read(chunk, sizeof chunk));
  ASSERT_EQ(S_OK, in.Get()->SetPosition(299990));
  // Seeking back from the end makes bytes readable again, and a request larger than what is left
  // gives the short count 300000 - 299990 = 10, not an error.
  EXPECT_EQ(10, in.Get()->Read(chunk, sizeof chunk));
  EXPECT_EQ(E_INVALIDARG, in.Get()->SetPosition(-1));
}

TEST(KOSWPlxBinaryStream, RefusedOpens)
{
  kostest::TempDir dir;
  struct Case {
    const char* what;
    std::string path;
    const char* mode;
    HRESULT expected;
  } cases[] = {
      {"missing file", dir.File("missing"), "rb", E_NOT_FOUND},
      {"missing directory", dir.File("no/such"), "wb", E_NOT_FOUND},
      {"unknown mode", dir.File("x"), "w+b", E_INVALIDARG},
      {"text mode", dir.File("x"), "a", E_INVALIDARG},
      {"null mode", dir.File("x"), nullptr, E_INVALIDARG},
      {"read-write mode of a missing file", dir.File("x"), "r+b", E_NOT_FOUND},
      {"empty path", "", "rb", E_INVALIDARG},
  };
  // The order matters for "x": the "r+b" case can expect E_NOT_FOUND only because the refused
  // modes before it left no such file.
  for (const Case& c : cases) {
    // A non-null marker, never dereferenced, shows that a refused open sets the output to null
    // itself.
    KOSIPlxBinaryStream* stream = reinterpret_cast<KOSIPlxBinaryStream*>(1);
    EXPECT_EQ(c.expected, KOSWPlxBinaryStream::CreateFileStream(c.path.c_str(), c.mode, stream)) << c.what;
    EXPECT_EQ(nullptr, stream) << c.what;
  }
  EXPECT_EQ(0u, Entries(dir.path()).size()) << "no refused open creates a file";
}

TEST(KOSWPlxBinaryStream, NeverWritesThroughASymbolicLink)
{
  kostest::TempDir dir;
  const std::string target = dir.File("target");
  const std::string link = dir.File("link");
  // The content gives the test something to lose: a "wb" open that truncated first and refused
  // afterwards would leave the target empty.
  ASSERT_TRUE(kostest::WriteFile(target, "precious"));
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));

  KOSIPlxBinaryStream* stream = nullptr;
  EXPECT_EQ(E_ACCESSDENIED, KOSWPlxBinaryStream::CreateFileStream(link.c_str(), "wb", stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ(E_ACCESSDENIED, KOSWPlxBinaryStream::CreateAtomicFileStream(link.c_str(), stream));
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ("precious", kostest::ReadFile(target));
  char buf[256];
  // readlink succeeds only on a symbolic link, so this also excludes a rename that put a regular
  // file in the link's place.
  EXPECT_GT(::readlink(link.c_str(), buf, sizeof buf), 0) << "the link itself stays";
}

TEST(KOSWPlxBinaryStream, AtomicReplaceCommitsOnlyAtAGoodClose)
{
  kostest::TempDir dir;
  const std::string path = dir.File("root");
  ASSERT_TRUE(kostest::WriteFile(path, "old"));

  // Released without Close: the old content stays and no temporary remains.
  KOSIPlxBinaryStream* stream = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateAtomicFileStream(path.c_str(), stream));
  ASSERT_EQ(S_OK, stream->Write("new", 3));
  // The two entries are "root" and the temporary file that receives the bytes until Close.
  EXPECT_EQ(2u, Entries(dir.path()).size()) << "the bytes go to a sibling";
  EXPECT_EQ("old", kostest::ReadFile(path));
  stream->Release();
  EXPECT_EQ("old", kostest::ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{"root"}, Entries(dir.path()));

  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateAtomicFileStream(path.c_str(), stream));
  ASSERT_EQ(S_OK, stream->Write("new", 3));
  // Close is the commit point: the same three bytes that Release discarded above now replace
  // "old".
  EXPECT_EQ(S_OK, stream->Close());
  stream->Release();
  EXPECT_EQ("new", kostest::ReadFile(path));
  EXPECT_EQ(std::vector<std::string>{"root"}, Entries(dir.path()));

  // A target that does not exist yet is created.
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateAtomicFileStream(dir.File("fresh").c_str(), stream));
  // No Write came before, so the commit produces an existing file of zero bytes.
  EXPECT_EQ(S_OK, stream->Close());
  stream->Release();
  EXPECT_EQ("", kostest::ReadFile(dir.File("fresh")));
  EXPECT_EQ(0, ::access(dir.File("fresh").c_str(), F_OK));

  // stream still holds the address released above, so the null check after these two calls shows
  // that a refusal clears it.
  EXPECT_EQ(E_NOT_FOUND, KOSWPlxBinaryStream::CreateAtomicFileStream(dir.File("no/such").c_str(), stream));
  EXPECT_EQ(E_INVALIDARG, KOSWPlxBinaryStream::CreateAtomicFileStream((dir.path() + "/").c_str(), stream));
  EXPECT_EQ(nullptr, stream);
}

TEST(KOSWPlxBinaryStream, KilledWriterLeavesTheOldContentWhole)
{
  kostest::TempDir dir;
  const std::string path = dir.File("root");
  const std::string old(100000, 'o');
  ASSERT_TRUE(kostest::WriteFile(path, old));

  // The child sends one byte once its data is written, so the kill cannot come before the
  // temporary file holds data.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    KOSIPlxBinaryStream* stream = nullptr;
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    if (KOSWPlxBinaryStream::CreateAtomicFileStream(path.c_str(), stream) != S_OK) ::_exit(2);
    const std::vector<char> bytes = Pattern(1 << 20);
    // Four writes of 1048576 bytes make 4 MiB, far more than the 100000 old bytes, so a write into
    // the target itself would be noticed.
    for (int i = 0; i < 4; ++i) stream->Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    stream->Sync();
    (void)!::write(ready[1], "k", 1);
    for (;;) ::pause();  // killed here, before Close
  }
  ::close(ready[1]);
  char c = 0;
  // If the child exits early, its end of the pipe closes and read gives 0, so the test fails here
  // instead of waiting forever. This needs the parent's own write end closed first.
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ::close(ready[0]);
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // Tells death by the signal from the child's own _exit(2), which would mean that the replace was
  // never under way.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(old, kostest::ReadFile(path));
  // The leftover temporary never disturbs the next replace.
  KOSIPlxBinaryStream* stream = nullptr;
  ASSERT_EQ(S_OK, KOSWPlxBinaryStream::CreateAtomicFileStream(path.c_str(), stream));
  ASSERT_EQ(S_OK, stream->Write("new", 3));
  EXPECT_EQ(S_OK, stream->Close());
  stream->Release();
  EXPECT_EQ("new", kostest::ReadFile(path));
}

}  // namespace
