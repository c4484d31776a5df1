/*
 * Copies directory trees into storage files and back through KOSQvxDirectoryInStorageServices and
 * compares the two sides as flat lists of strings. Tests make files in a temporary directory,
 * replicate them into a Root, let the Root go out of scope so that it is committed and closed, and
 * only then reopen the storage file through Tree. Files held by another opener are reached through
 * a table of lock-bytes, and a counting wrapper shows how they are read or makes a read fail. The
 * remaining cases cover failed writes, element names that could lead out of the target, and
 * missing arguments.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KOSHashDico.h"
#include "KOSILockBytes2.h"
#include "KOSQvxDirectoryInStorageServices.h"
#include "KOSStorage.h"
#include "KOSTestTempDir.h"

namespace fs = std::filesystem;
using Services = KOSQvxDirectoryInStorageServices;

namespace {

// A storage file opened for writing; committed and closed by Close.
class Root {
 public:
  // Existing content is kept and a missing file is created, so a second Root on the same path adds
  // to what the first one committed. If opening fails, the failure is recorded and get() returns
  // null.
  explicit Root(const std::string& iPath, int iAccess = KOSStorage::kReadWrite)
      : _writable(iAccess != KOSStorage::kRead)
  {
    EXPECT_EQ(KOSStorage::OpenRootStg(KOSUnicodeString(iPath), iAccess, _storage,
                                      KOSStorage::kCreateMissing | KOSStorage::kKeepContent),
              S_OK);
  }
  ~Root() { Close(); }
  KOSStorage* get() { return _storage; }
  // The commit has to come before the close for the changes to be kept; a storage opened for
  // reading skips it. Clearing the pointer lets the destructor run after an explicit Close without
  // closing twice.
  void Close()
  {
    if (_storage == nullptr) return;
    if (_writable) {
      EXPECT_EQ(_storage->Commit(), S_OK);
    }
    _storage->Close();
    _storage = nullptr;
  }

 private:
  KOSStorage* _storage = nullptr;
  bool _writable;
};

// Writes a stream iName holding iBytes into iStorage.
void PutStream(KOSStorage& iStorage, const std::string& iName, const std::string& iBytes)
{
  KOSStream* stream = nullptr;
  ASSERT_EQ(iStorage.CreateStream(KOSUnicodeString(iName), stream), S_OK);
  ASSERT_EQ(stream->Write(iBytes.data(), static_cast<std::uint32_t>(iBytes.size()), nullptr), S_OK);
  stream->Close();
}

// The tree of a storage: "name/" for a storage, "name=<bytes>" for a stream.
void ListTree(KOSStorage& iStorage, const std::string& iPrefix, std::vector<std::string>& ioOut)
{
  KOSUnicodeString name;
  int type = 0;
  // Only the first call restarts the enumeration; the later ones carry on from it, and a result
  // other than S_OK ends the loop.
  for (bool restart = true; iStorage.EnumElements(restart, name, type) == S_OK; restart = false) {
    const std::string path = iPrefix + name.ConvertToUTF8();
    if (type == KOSStgTypeStorage) {
      ioOut.push_back(path + "/");
      KOSStorage* child = nullptr;
      ASSERT_EQ(iStorage.OpenStorage(name, KOSStorage::kRead, child), S_OK);
      ListTree(*child, path + "/", ioOut);
      child->Close();
    } else {
      KOSStream* stream = nullptr;
      ASSERT_EQ(iStorage.OpenStream(name, KOSStorage::kRead, stream), S_OK);
      // At most 4096 bytes of a stream are listed, so contents compared through Tree must stay
      // within that size.
      std::string bytes(4096, '\0');
      std::uint32_t read = 0;
      stream->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read);
      stream->Close();
      ioOut.push_back(path + "=" + bytes.substr(0, read));
    }
  }
}

std::vector<std::string> Tree(const std::string& iStorageFile)
{
  KOSStorage* storage = nullptr;
  std::vector<std::string> tree;
  EXPECT_EQ(KOSStorage::OpenRootStg(KOSUnicodeString(iStorageFile), KOSStorage::kRead, storage, 0), S_OK);
  // An empty list can mean an empty storage or one that didn't open; the recorded failure above
  // tells them apart.
  if (storage == nullptr) return tree;
  ListTree(*storage, "", tree);
  storage->Close();
  return tree;
}

// Every entry under iDir: "name/" for a directory, "name=<bytes>" for a
// file, "name@" for anything else.
std::vector<std::string> Files(const std::string& iDir)
{
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(iDir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), iDir).string();
    // The link test must come first, as is_directory follows links and would report a link to a
    // directory as a plain directory.
    if (it->is_symlink())
      out.push_back(rel + "@");
    else if (it->is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel + "=" + kostest::ReadFile(it->path()));
  }
  // The iteration order is unspecified, so the list is sorted for the comparisons.
  std::sort(out.begin(), out.end());
  return out;
}

// Passes every call to the lock-bytes it wraps, counting reads; the read
// numbered failRead (from 1) fails.
class CountingLockBytes : public KOSILockBytes2 {
 public:
  // Takes over the caller's reference to iInner, which the destructor releases. With iFailRead
  // left at 0 no read fails, because the count is already 1 at the first comparison.
  explicit CountingLockBytes(KOSILockBytes2* iInner, int iFailRead = 0) : _inner(iInner), _failRead(iFailRead) {}
  ~CountingLockBytes() override { _inner->Release(); }

  HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) override
  {
    // The failing read is counted as well and never reaches the wrapped object. Later reads pass
    // through again, since only the one number matches.
    if (++reads == _failRead) return E_FAIL;
    return _inner->ReadAt(iOffset, oBuffer, iSize, oRead);
  }
  HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten) override
  {
    return _inner->WriteAt(iOffset, iBuffer, iSize, oWritten);
  }
  HRESULT Flush() override { return _inner->Flush(); }
  HRESULT SetSize(std::uint64_t iSize) override { return _inner->SetSize(iSize); }
  HRESULT LockRegion(std::uint64_t a, std::uint64_t b, int c) override { return _inner->LockRegion(a, b, c); }
  HRESULT UnlockRegion(std::uint64_t a, std::uint64_t b, int c) override { return _inner->UnlockRegion(a, b, c); }
  HRESULT Stat(KOSLockBytesStat& oStat) override { return _inner->Stat(oStat); }
  HRESULT Open(int a, int b, int c, int d) override
  {
    // Counted so that a test can prove the service uses the object without opening or closing it.
    ++opens;
    return _inner->Open(a, b, c, d);
  }
  HRESULT Close(int iFlags) override
  {
    ++closes;
    return _inner->Close(iFlags);
  }
  HRESULT Purge() override { return _inner->Purge(); }

  int reads = 0;
  int opens = 0;
  int closes = 0;

 private:
  KOSILockBytes2* _inner;
  int _failRead;
};

// The file iPath, open and held exclusively, wrapped for counting.
CountingLockBytes* Hold(const std::string& iPath, int iFailRead = 0)
{
  // The file's reference passes to the wrapper and the wrapper's to the caller, who ends both with
  // one Release.
  KOSILockBytes2* file = KOSILockBytes2::CreateOnFile(iPath);
  EXPECT_EQ(file->Open(KOSILockBytes2::kHold | 2, 0, 0, 0), S_OK);
  return new CountingLockBytes(file, iFailRead);
}

}  // namespace

TEST(KOSQvxDirectoryInStorage, TreeRoundTripsAndLinksAreLeftOut)
{
  kostest::TempDir dir;
  fs::create_directories(dir.File("src/a/c"));
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/a/b.txt"), "abc"));
  ASSERT_TRUE(kostest::WriteFile(dir.File("outside"), "secret"));
  // Following this link would copy "secret" into the storage, and following the loop below would
  // never come to an end. Neither may appear in the tree.
  fs::create_symlink(dir.File("outside"), dir.File("src/a/link"));
  fs::create_directory_symlink(dir.path(), dir.File("src/a/c/loop"));

  const std::string file = dir.File("tree.stg");
  {
    Root root(file);
    PutStream(*root.get(), "other", "kept");
    EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.File("src/a")), root.get(), nullptr), S_OK);
  }
  // The source directory's own name becomes the top storage, "a/", and the unrelated "other"
  // stream is left alone.
  EXPECT_EQ(Tree(file), (std::vector<std::string>{"a/", "a/b.txt=abc", "a/c/", "other=kept"}));

  // Again over what is there, with a shorter file: the stream ends with it.
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/a/b.txt"), "x"));
  {
    Root root(file);
    EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.File("src/a")), root.get(), nullptr), S_OK);
  }
  // A stream that was overwritten but not shortened would read "xbc" here.
  EXPECT_EQ(Tree(file), (std::vector<std::string>{"a/", "a/b.txt=x", "a/c/", "other=kept"}));

  // Back into a new directory: the storage's content goes right into it.
  {
    Root root(file, KOSStorage::kRead);
    EXPECT_EQ(Services::ReplicateStorageToDirectory(root.get(), KOSUnicodeString(dir.File("t"))), S_OK);
  }
  EXPECT_EQ(Files(dir.File("t")), (std::vector<std::string>{"a/", "a/b.txt=x", "a/c/", "other=kept"}));
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("t/a/b.txt").c_str(), &st), 0);
  // Files written out give no rights to group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // One stream into an existing longer file: it ends at the stream's length.
  ASSERT_TRUE(kostest::WriteFile(dir.File("one.txt"), "much longer content"));
  {
    Root root(file, KOSStorage::kRead);
    KOSStream* stream = nullptr;
    ASSERT_EQ(root.get()->OpenStream(KOSUnicodeString("other"), KOSStorage::kRead, stream), S_OK);
    EXPECT_EQ(Services::ReplicateStreamToFile(stream, KOSUnicodeString(dir.File("one.txt"))), S_OK);
    stream->Close();
  }
  EXPECT_EQ(kostest::ReadFile(dir.File("one.txt")), "kept");
}

TEST(KOSQvxDirectoryInStorage, LockedFilesAreReadThroughTheirLockBytesInBlocks)
{
  kostest::TempDir dir;
  fs::create_directories(dir.File("src/d"));
  // One file fills a block of 1024 bytes exactly and the other exceeds it by one byte, the two
  // sides of the block limit.
  const std::string exact(1024, 'e'), over = std::string(1024, 'o') + "!";
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/d/exact"), exact));
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/d/over"), over));
  CountingLockBytes* held[2] = {Hold(dir.File("src/d/exact")), Hold(dir.File("src/d/over"))};
  // Held exclusively: a fresh open of the file is refused.
  KOSILockBytes2* fresh = KOSILockBytes2::CreateOnFile(dir.File("src/d/over"));
  // Shows that the hold really is exclusive; otherwise the copy could succeed by opening the files
  // itself and the table would go untested.
  EXPECT_NE(fresh->Open(KOSILockBytes2::kHold, 0, 0, 0), S_OK);
  fresh->Release();

  KOSHashDico locked;
  // The key is the file's full path, in the form the service builds while it walks the source
  // directory.
  locked.Insert(KOSUnicodeString(dir.File("src/d/exact")), held[0]);
  locked.Insert(KOSUnicodeString(dir.File("src/d/over")), held[1]);
  const std::string file = dir.File("tree.stg");
  {
    Root root(file);
    EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.File("src/d")), root.get(), &locked), S_OK);
  }
  EXPECT_EQ(Tree(file), (std::vector<std::string>{"d/", "d/exact=" + exact, "d/over=" + over}));
  // A file of exactly 1024 bytes takes one read, with no further one to find its end. The file of
  // 1025 bytes takes two, 1024 and then 1.
  EXPECT_EQ(held[0]->reads, 1);
  EXPECT_EQ(held[1]->reads, 2);
  for (CountingLockBytes* h : held) {
    EXPECT_EQ(h->opens + h->closes, 0);  // used as they are: neither reopened nor closed
    // The copy leaves the caller's references alone, so they are still the test's to give up.
    h->Release();
  }
}

TEST(KOSQvxDirectoryInStorage, AFileCutByAFailedReadFailsTheCallButTheOthersAreCopied)
{
  kostest::TempDir dir;
  fs::create_directories(dir.File("src/d"));
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/d/big"), std::string(3000, 'b')));
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/d/small"), "s"));
  ASSERT_TRUE(kostest::WriteFile(dir.File("src/d/zlast"), "z"));
  // The second read fails, so of the 3000 bytes only the first block of 1024 is copied.
  CountingLockBytes* big = Hold(dir.File("src/d/big"), 2);
  KOSHashDico locked;
  locked.Insert(KOSUnicodeString(dir.File("src/d/big")), big);
  const std::string file = dir.File("tree.stg");
  {
    Root root(file);
    EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.File("src/d")), root.get(), &locked),
              E_FAIL);
  }
  // The cut stream stays in the storage with its 1024 bytes, and the files beside it are complete
  // although the call as a whole reports E_FAIL.
  EXPECT_EQ(Tree(file), (std::vector<std::string>{"d/", "d/big=" + std::string(1024, 'b'), "d/small=s", "d/zlast=z"}));
  big->Release();
}

// The target's writes fail past 2,048 bytes: the process may write no larger
// file. Run in a child, which the limit stays with.
[[noreturn]] void WriteWithAFileSizeLimit(const std::string& iDir)
{
  const std::string file = iDir + "/tree.stg";
  {
    // The storage file is itself larger than the limit set below, so it has to be written and
    // closed first.
    Root root(file);
    PutStream(*root.get(), "big", std::string(5000, 'b'));
    PutStream(*root.get(), "small", "s");
  }
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process,
  // so the service gets to handle it.
  const rlimit limit{2048, 2048};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(10);
  // Opened for reading, so that no commit has to write under the limit.
  Root root(file, KOSStorage::kRead);
  const HRESULT hr = Services::ReplicateStorageToDirectory(root.get(), KOSUnicodeString(iDir + "/t"));
  // Each check leaves with its own code, 10 to 13, because only the exit status is looked at by
  // the parent. _Exit ends the child at once, without running destructors.
  if (hr != E_FAIL) std::_Exit(11);
  if (kostest::ReadFile(iDir + "/t/small") != "s") std::_Exit(12);
  // The file keeps the 2048 bytes that fitted of its 5000.
  if (kostest::ReadFile(iDir + "/t/big") != std::string(2048, 'b')) std::_Exit(13);
  std::_Exit(0);
}

TEST(KOSQvxDirectoryInStorageDeathTest, AFileCutByAFailedWriteFailsTheCallButTheOthersAreCopied)
{
  EXPECT_EXIT(WriteWithAFileSizeLimit(kostest::TempDir().path()), testing::ExitedWithCode(0), "");
}

TEST(KOSQvxDirectoryInStorage, ElementNamesThatAreNotPlainNamesAreRefused)
{
  for (const char* bad : {".", "..", "a/b", "../escaped", "/abs"}) {
    SCOPED_TRACE(bad);
    kostest::TempDir dir;
    const std::string file = dir.File("tree.stg");
    {
      Root root(file);
      KOSStorage* sub = nullptr;
      // The storage itself accepts such names, so the refusal has to come when they are turned
      // into paths.
      ASSERT_EQ(root.get()->CreateStorage(KOSUnicodeString(bad), sub), S_OK);
      PutStream(*sub, "escaped", "x");
      sub->Close();
      // The suffix makes some of these names plain: "..-stream" is an ordinary file name, while
      // "a/b-stream" is not.
      PutStream(*root.get(), std::string(bad) + "-stream", "y");
    }
    // The target lies two levels down, so that a step up from it, such as "../escaped", would land
    // in out/in and show in the listing.
    fs::create_directories(dir.File("out/in"));
    {
      Root root(file, KOSStorage::kRead);
      EXPECT_EQ(Services::ReplicateStorageToDirectory(root.get(), KOSUnicodeString(dir.File("out/in/t"))),
                E_INVALIDARG);
    }
    // Nothing beside the target (the sentinel directories stay empty).
    EXPECT_EQ(Files(dir.File("out")), (std::vector<std::string>{"in/", "in/t/"}));
  }
  for (const char* name : {"", ".", "..", "a/b", "/"})
    EXPECT_FALSE(Services::IsPlainName(KOSUnicodeString(name))) << name;
  // The explicit length of 3 keeps the embedded null; built from the bare literal, the string
  // would end after "a".
  EXPECT_FALSE(Services::IsPlainName(KOSUnicodeString(std::u16string(u"a\0b", 3))));
  // Only the exact names "." and ".." are special, so "..." and ".x" pass, and a backslash is an
  // ordinary character in a POSIX file name.
  for (const char* name : {"a", "...", ".x", "a b", "a\\b"})
    EXPECT_TRUE(Services::IsPlainName(KOSUnicodeString(name))) << name;
}

TEST(KOSQvxDirectoryInStorage, CleanStorageEmptiesAndMissingArgumentsAreRefused)
{
  kostest::TempDir dir;
  const std::string file = dir.File("tree.stg");
  {
    Root root(file);
    EXPECT_EQ(Services::CleanStorage(root.get()), S_OK);  // empty
    PutStream(*root.get(), "s", "1");
    KOSStorage* sub = nullptr;
    ASSERT_EQ(root.get()->CreateStorage(KOSUnicodeString("sub"), sub), S_OK);
    PutStream(*sub, "inner", "2");
    sub->Close();
    PutStream(*root.get(), "t", "3");
    // Streams and a storage that isn't empty must all go in one call, including those that follow
    // the nested storage.
    EXPECT_EQ(Services::CleanStorage(root.get()), S_OK);
  }
  EXPECT_TRUE(Tree(file).empty());

  // A null storage gives E_UNEXPECTED here, unlike the E_INVALIDARG of the replicate calls below.
  EXPECT_EQ(Services::CleanStorage(nullptr), E_UNEXPECTED);
  EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.path()), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(Services::ReplicateStorageToDirectory(nullptr, KOSUnicodeString(dir.File("t"))), E_INVALIDARG);
  EXPECT_EQ(Services::ReplicateStreamToFile(nullptr, KOSUnicodeString(dir.File("f"))), E_INVALIDARG);
  Root root(dir.File("other.stg"));
  EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.File("missing")), root.get(), nullptr), E_FAIL);
  fs::create_directory_symlink(dir.path(), dir.File("link"));
  // A link given as the source itself fails the call, although it leads to an existing directory;
  // links found further down are merely left out.
  EXPECT_EQ(Services::ReplicateDirectoryToStorage(KOSUnicodeString(dir.File("link")), root.get(), nullptr), E_FAIL);
}
