/*
 * Writes storage trees through KOSStorage and compares them, as dump text, with what a Model
 * predicts. The usual path is a Model stored with WriteModel, made lasting by Commit, then dumped
 * by a probe process, so that the comparison sees the file and not this process's memory. A
 * session that closes without a commit must leave the file as it was, which some tests check by
 * dumping it again. The rest covers open modes, names, enumeration, stream positions, the writer
 * lock and damaged files.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSStorage.h"
#include "KOSStorageTestTree.h"
#include "KOSTestChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

using namespace kosstgtest;

namespace {

std::string Probe() { return kostest::ProgramBeside("kos_storage_probe"); }

// A failed open is only recorded here, because ASSERT macros cannot be used in a function that
// returns a value. Callers therefore check the pointer before they use it.
KOSStorage* OpenRW(const std::string& iPath, int iOptions = KOSStorage::kCreateMissing | KOSStorage::kKeepContent)
{
  KOSStorage* root = nullptr;
  EXPECT_EQ(KOSStorage::OpenRootStg(iPath, KOSStorage::kReadWrite, root, iOptions), S_OK);
  return root;
}

// Mixes the shapes that a tree can take: a stream of no bytes, one of a single byte, one of 1 MiB,
// nested storages, a storage with no children, and names outside ASCII.
Model Sample()
{
  Model m;
  m["empty"] = "";
  m["one"] = "x";
  m["big"] = std::string(1 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime, so data shifted by a power of two would differ.
  // Byte 9, for example, is 279 % 251 = 28.
  for (std::size_t i = 0; i < m["big"]->size(); ++i) (*m["big"])[i] = static_cast<char>(i * 31 % 251);
  m["dir"] = std::nullopt;
  m["dir/inner"] = std::nullopt;
  m["dir/inner/deep"] = "deep bytes";
  m["dir/emptydir"] = std::nullopt;
  m["\xc3\xa9l\xc3\xa9ment \xe2\x82\xac"] = std::nullopt;                  // é, €
  m["\xc3\xa9l\xc3\xa9ment \xe2\x82\xac/\xf0\x9f\x98\x80"] = "astral";  // outside the BMP
  return m;
}

// The default options of OpenRW keep what the file already holds, so iModel is added to it. A
// failed ASSERT leaves only this function, and the calling test goes on.
void WriteFileModel(const std::string& iPath, const Model& iModel)
{
  KOSStorage* root = OpenRW(iPath);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(WriteModel(root, iModel), S_OK);
  ASSERT_EQ(root->Commit(), S_OK);
  root->Close(0);
}

// On failure the probe prints an error line instead of a dump, so the caller's comparison fails as
// well as the exit check.
std::string DumpInChild(const std::string& iPath)
{
  const auto r = kostest::RunProbe(Probe(), {"dump", iPath});
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return r.out;
}

}  // namespace

TEST(KOSStorage, CommittedTreeReadsBackInAnotherProcess)
{
  kostest::TempDir dir;
  const std::string path = dir.File("s.stg");
  WriteFileModel(path, Sample());
  EXPECT_EQ(DumpInChild(path), Dump(Sample()));

  // Changes after the commit stay out of the file until the next commit,
  // and are lost when the root closes without one.
  KOSStorage* root = OpenRW(path);
  ASSERT_NE(root, nullptr);
  Model more;
  more["added"] = "new";
  ASSERT_EQ(WriteModel(root, more), S_OK);
  ASSERT_EQ(root->DestroyElement("one"), S_OK);
  // The open root now has "added" and lacks "one", yet the child must still see the first commit.
  EXPECT_EQ(DumpInChild(path), Dump(Sample()));
  root->Close(0);
  EXPECT_EQ(DumpInChild(path), Dump(Sample()));

  // A second session changes one stream and keeps the others (copied on).
  root = OpenRW(path);
  ASSERT_NE(root, nullptr);
  KOSStream* stream = nullptr;
  ASSERT_EQ(root->OpenStream("one", KOSStorage::kReadWrite, stream), S_OK);
  // Origin 2 counts from the end, so the write appends: "x" becomes "xyz".
  ASSERT_EQ(stream->Seek(0, 2, nullptr), S_OK);
  ASSERT_EQ(stream->Write("yz", 2, nullptr), S_OK);
  stream->Close();
  ASSERT_EQ(root->Commit(), S_OK);
  Model expected = Sample();
  expected["one"] = "xyz";
  EXPECT_EQ(DumpInChild(path), Dump(expected));
  // A read in the same session comes from the new file.
  std::string dump;
  EXPECT_EQ(DumpStorage(root, "", dump), S_OK);
  EXPECT_EQ(dump, Dump(expected));
  root->Close(0);
}

TEST(KOSStorage, OpenModesAndOptions)
{
  kostest::TempDir dir;
  const std::string path = dir.File("m.stg");
  KOSStorage* root = nullptr;
  // kCreateMissing has no effect on a read-only open, and a write open without it does not create
  // the file either.
  EXPECT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kRead, root, KOSStorage::kCreateMissing), KOS_E_STG_NOT_FOUND);
  EXPECT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kWrite, root, 0), KOS_E_STG_NOT_FOUND);
  EXPECT_EQ(KOSStorage::OpenRootStg(path, 3, root, KOSStorage::kCreateMissing), E_INVALIDARG);
  EXPECT_EQ(root, nullptr);
  Model one;
  one["s"] = "bytes";
  WriteFileModel(path, one);

  // One way of opening an existing file for writing; keeps tells whether the opened tree shows the
  // old content. The last row shows that kCreate in the mode wins over kKeepContent in the
  // options.
  struct Case {
    int mode, options;
    bool keeps;
  } cases[] = {
      {KOSStorage::kWrite, KOSStorage::kKeepContent, true},
      {KOSStorage::kReadWrite, KOSStorage::kKeepContent | KOSStorage::kCreateMissing, true},
      {KOSStorage::kReadWrite, KOSStorage::kCreateMissing, false},  // a write open starts empty
      {KOSStorage::kReadWrite | KOSStorage::kCreate, 1, false},
      {KOSStorage::kReadWrite | KOSStorage::kCreate, KOSStorage::kKeepContent, false},
  };
  // The cases can share one file because even an open that starts empty changes nothing on disk
  // until a commit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SCOPED_TRACE(c.options);
    ASSERT_EQ(KOSStorage::OpenRootStg(path, c.mode, root, c.options), S_OK);
    std::string dump;
    EXPECT_EQ(DumpStorage(root, "", dump), S_OK);
    EXPECT_EQ(dump, c.keeps ? Dump(one) : "");
    root->Close(0);  // without a commit the file keeps its content
    EXPECT_EQ(DumpInChild(path), Dump(one));
  }

  // Read-only trees refuse every change; elements keep their kind.
  ASSERT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kRead, root, 0), S_OK);
  KOSStream* stream = nullptr;
  KOSStorage* child = nullptr;
  EXPECT_EQ(root->OpenStream("s", KOSStorage::kReadWrite, stream), KOS_E_STG_ACCESS_DENIED);
  EXPECT_EQ(root->OpenStorage("new", KOSStorage::kWrite, child), KOS_E_STG_ACCESS_DENIED);
  EXPECT_EQ(root->DestroyElement("s"), KOS_E_STG_ACCESS_DENIED);
  // Asking for the wrong kind answers that the name exists, not that it is missing.
  EXPECT_EQ(root->OpenStorage("s", KOSStorage::kRead, child), KOS_E_STG_EXISTS);
  EXPECT_EQ(root->OpenStream("missing", KOSStorage::kRead, stream), KOS_E_STG_NOT_FOUND);
  ASSERT_EQ(root->OpenStream("s", KOSStorage::kRead, stream), S_OK);
  EXPECT_EQ(stream->Write("x", 1, nullptr), KOS_E_STG_ACCESS_DENIED);
  EXPECT_EQ(stream->SetSize(0), KOS_E_STG_ACCESS_DENIED);
  // A commit on a read-only root succeeds, unlike the changes refused above.
  EXPECT_EQ(root->Commit(), S_OK);
  stream->Close();
  root->Close(0);
}

TEST(KOSStorage, NamesAreChecked)
{
  kostest::TempDir dir;
  KOSStorage* root = OpenRW(dir.File("n.stg"));
  ASSERT_NE(root, nullptr);
  KOSStorage* child = nullptr;
  KOSStream* stream = nullptr;
  // The explicit length 3 keeps the NUL and the "b"; without it the string would end at the NUL
  // and be the valid name "a".
  const KOSUnicodeString withNul(std::u16string(u"a\0b", 3));
  for (const KOSUnicodeString& bad : {KOSUnicodeString(""), withNul}) {
    EXPECT_EQ(root->OpenStorage(bad, KOSStorage::kReadWrite, child), KOS_E_STG_INVALID_NAME);
    EXPECT_EQ(root->OpenStream(bad, KOSStorage::kReadWrite, stream), KOS_E_STG_INVALID_NAME);
    EXPECT_EQ(root->DestroyElement(bad), KOS_E_STG_INVALID_NAME);
  }
  EXPECT_EQ(root->DestroyElement("missing"), KOS_E_STG_NOT_FOUND);
  // kCreate replaces an element of the other kind; without it, refused.
  ASSERT_EQ(root->CreateStream("x", stream), S_OK);
  stream->Close();
  EXPECT_EQ(root->OpenStorage("x", KOSStorage::kReadWrite, child), KOS_E_STG_EXISTS);
  ASSERT_EQ(root->CreateStorage("x", child), S_OK);
  child->Close(0);
  int type = 0;
  KOSUnicodeString name;
  // The first element enumerated must now be a storage, which shows that CreateStorage replaced
  // the stream "x".
  ASSERT_EQ(root->EnumElements(true, name, type), S_OK);
  EXPECT_EQ(type, KOSStgTypeStorage);
  root->Close(0);
}

// Names come in string order, not by number: "0", "1", "10", "11" and so on, with "9" last. The
// model's map sorts digits the same way, so it can give the expected order.
TEST(KOSStorage, DestroyingWhileEnumeratingVisitsEachOnce)
{
  kostest::TempDir dir;
  KOSStorage* root = OpenRW(dir.File("e.stg"));
  ASSERT_NE(root, nullptr);
  Model model;
  for (int i = 0; i < 40; ++i) model[std::to_string(i)] = i % 2 ? std::optional<std::string>("b") : std::nullopt;
  ASSERT_EQ(WriteModel(root, model), S_OK);
  ASSERT_EQ(root->Commit(), S_OK);

  std::vector<std::string> seen;
  KOSUnicodeString name;
  int type = 0;
  for (bool first = true; root->EnumElements(first, name, type) == S_OK; first = false) {
    seen.push_back(name.ConvertToUTF8());
    EXPECT_EQ(root->DestroyElement(name), S_OK);
    // After "0", "1" and "10" have been seen, "9" is still ahead, so the enumeration must skip an
    // element that was removed before its turn.
    if (seen.size() == 3) {
      EXPECT_EQ(root->DestroyElement("9"), S_OK);  // one not reached yet
    }
  }
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : model)
    if (path != "9") expected.push_back(path);
  // Comparing the whole list checks the order as well as the count: 39 names, with none repeated
  // or skipped.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(root->EnumElements(true, name, type), S_FALSE);
  root->Close(0);
}

TEST(KOSStorage, StreamsSeekStatAndResize)
{
  kostest::TempDir dir;
  KOSStorage* root = OpenRW(dir.File("r.stg"));
  ASSERT_NE(root, nullptr);
  KOSStream* stream = nullptr;
  ASSERT_EQ(root->CreateStream("s", stream), S_OK);
  std::uint64_t at = 0;
  EXPECT_EQ(stream->Seek(-1, 0, &at), E_INVALIDARG);
  EXPECT_EQ(stream->Seek(0, 3, &at), E_INVALIDARG);
  // Writing 2 bytes at position 4 gives size 6, and SetSize(8) then adds two zeros at the end.
  ASSERT_EQ(stream->Seek(4, 0, &at), S_OK);
  ASSERT_EQ(stream->Write("ab", 2, nullptr), S_OK);  // past the end: zeros before
  ASSERT_EQ(stream->SetSize(8), S_OK);
  KOSStreamStat stat;
  ASSERT_EQ(stream->Stat(stat), S_OK);
  EXPECT_EQ(stat.size, 8u);
  EXPECT_EQ(stat.name, KOSUnicodeString("s"));
  // ReadAll takes the size from Stat but reads from the current position, so without this rewind
  // it would get too few bytes and return E_FAIL.
  ASSERT_EQ(stream->Seek(0, 0, nullptr), S_OK);
  std::string bytes;
  ASSERT_EQ(ReadAll(stream, bytes), S_OK);
  EXPECT_EQ(bytes, std::string("\0\0\0\0ab\0\0", 8));
  // A large size costs nothing until it is written.
  ASSERT_EQ(stream->SetSize(std::uint64_t(4) << 30), S_OK);
  ASSERT_EQ(stream->Stat(stat), S_OK);
  // 4 GiB is 4294967296, one more than 32 bits can hold, so the size must be carried in 64 bits.
  EXPECT_EQ(stat.size, std::uint64_t(4) << 30);
  // Cutting to 3 drops the "ab" at positions 4 and 5 and leaves only leading zeros.
  ASSERT_EQ(stream->SetSize(3), S_OK);
  ASSERT_EQ(stream->Seek(0, 0, nullptr), S_OK);
  ASSERT_EQ(ReadAll(stream, bytes), S_OK);
  EXPECT_EQ(bytes, std::string(3, '\0'));
  stream->Close();
  // After the root closes, what is left open answers a code.
  KOSStorage* child = nullptr;
  ASSERT_EQ(root->CreateStorage("c", child), S_OK);
  ASSERT_EQ(child->CreateStream("t", stream), S_OK);
  root->Close(0);
  EXPECT_EQ(stream->Write("x", 1, nullptr), KOS_E_STG_REVERTED);
  EXPECT_EQ(child->Commit(), KOS_E_STG_REVERTED);
  // The child and the stream must still be closed by their holder, even though the root is gone.
  stream->Close();
  child->Close(0);
}

TEST(KOSStorage, OneWriterPerFile)
{
  kostest::TempDir dir;
  const std::string path = dir.File("w.stg");
  KOSStorage* root = OpenRW(path);
  ASSERT_NE(root, nullptr);
  Model one;
  one["s"] = "1";
  ASSERT_EQ(WriteModel(root, one), S_OK);
  ASSERT_EQ(root->Commit(), S_OK);  // the file was replaced: still locked
  KOSStorage* second = nullptr;
  // The lock also holds against a second open within the same process.
  EXPECT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kWrite, second, KOSStorage::kKeepContent), KOS_E_STG_LOCKED);
  {
    kostest::Child other(Probe(), {"hold", path});
    EXPECT_EQ(other.Reply(), "= 0x80030021");
  }
  // Readers are not kept out.
  EXPECT_EQ(DumpInChild(path), Dump(one));
  root->Close(0);

  kostest::Child holder(Probe(), {"hold", path});
  // Waiting for the reply ensures that the child has taken the lock before this process tries to
  // open the file.
  ASSERT_EQ(holder.Reply(), "= 0x00000000");
  EXPECT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kWrite, second, KOSStorage::kKeepContent), KOS_E_STG_LOCKED);
  // SIGKILL gives the child no chance to close its root, so the open below succeeds only if the
  // lock ends with its process.
  holder.Kill(SIGKILL);
  ASSERT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kWrite, second, KOSStorage::kKeepContent), S_OK);
  second->Close(0);
}

// Tries every shorter length of a good file and a one-bit change in every byte. Each must give a
// failure code, whether it comes from the open or from a later read.
TEST(KOSStorage, DamagedFilesGiveCodes)
{
  kostest::TempDir dir;
  const std::string path = dir.File("d.stg");
  Model model;
  model["a"] = std::nullopt;
  model["a/s"] = "stream bytes";
  model["t"] = "more";
  WriteFileModel(path, model);
  const std::string good = kostest::ReadFile(path);
  // Also makes the cut to 30 bytes at the end of the test a real truncation.
  ASSERT_GT(good.size(), 40u);
  std::string dump;
  ASSERT_EQ(DumpFile(path, dump), S_OK);

  const std::string bad = dir.File("bad.stg");
  for (std::size_t at = 0; at < good.size(); ++at) {
    SCOPED_TRACE(at);
    ASSERT_TRUE(kostest::WriteFile(bad, good.substr(0, at)));
    dump.clear();
    EXPECT_TRUE(FAILED(DumpFile(bad, dump)));
    std::string flipped = good;
    // Flips a single bit: 't' (0x74) becomes 'T' (0x54), for example.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    ASSERT_TRUE(kostest::WriteFile(bad, flipped));
    EXPECT_TRUE(FAILED(DumpFile(bad, dump)));
  }
  // A damaged file opened for writing is not made worse.
  ASSERT_TRUE(kostest::WriteFile(bad, good.substr(0, 30)));
  KOSStorage* root = nullptr;
  EXPECT_EQ(KOSStorage::OpenRootStg(bad, KOSStorage::kReadWrite, root, KOSStorage::kKeepContent), KOS_E_STG_CORRUPT);
  EXPECT_EQ(kostest::ReadFile(bad), good.substr(0, 30));
}
