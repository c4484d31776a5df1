/*
 * Checks the local file's item encoding byte by byte, in plain and swapped order, and how reads
 * fail on damaged input. It also covers buffering, the access callback and symbolic links. The
 * swapped order is tested by running this same binary again as a child with the switch in its
 * environment, so the encoding test serves both processes and picks its expected column from
 * TAGDB_SWAP_CHILD.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "KOSTestTempDir.h"
#include "TagdbFaultFile.h"
#include "TagdbTestSupport.h"
#include "tagdbLocalFile.h"

using namespace Tagdb;
using tagdbtest::Faults;
using tagdbtest::Hex;
using tagdbtest::Op;

namespace {

// Reads the file back only after close, because items may still sit in the buffer until then.
std::string WriteWith(const std::string& iPath, const std::function<void(tagdbFile&)>& iWrite)
{
  tagdbLocalFile f;
  EXPECT_EQ(Ok, f.open(iPath, WriteMode));
  iWrite(f);
  EXPECT_EQ(Ok, f.close());
  return kostest::ReadFile(iPath);
}

// Runs this test binary's filter iTest in a child with tagdbForceSwap set.
int RunSwapped(const std::string& iTest)
{
  // /proc/self/exe is the running test binary itself, so the child has the same tests whatever the
  // build directory.
  return tagdbtest::Run({"/proc/self/exe", "--gtest_filter=" + iTest}, nullptr,
                        {"tagdbForceSwap=1", "TAGDB_SWAP_CHILD=1"});
}

}  // namespace

TEST(TagdbFile, EncodingsAreByteExact)
{
  kostest::TempDir dir;
  const bool swapped = std::getenv("TAGDB_SWAP_CHILD") != nullptr;
  // Stops early if the environment and the switch disagree, since the rows would then be compared
  // with the wrong column.
  ASSERT_EQ(swapped, tagdbForceSwap());
  struct Row {
    const char* name;
    std::function<void(tagdbFile&)> write;
    const char* plain;
    const char* swapped;
  };
  // Swapping reverses integers, identifiers and length prefixes, but not the payload. A string's
  // length counts its zero byte, so "abc" is stored as length 4 followed by 61626300; a null item
  // is just the length -1, ffffffff in both orders.
  const Row rows[] = {
      {"integer 1", [](tagdbFile& f) { f.writeInteger(1); }, "01000000", "00000001"},
      {"integer -2", [](tagdbFile& f) { f.writeInteger(-2); }, "feffffff", "fffffffe"},
      {"identifier 1", [](tagdbFile& f) { f.writetagdbId(1); }, "0100000000000000", "0000000000000001"},
      {"null bytes", [](tagdbFile& f) { f.writeBytes(nullptr, 5); }, "ffffffff", "ffffffff"},
      {"empty bytes", [](tagdbFile& f) { f.writeBytes("", 0); }, "00000000", "00000000"},
      {"bytes never reversed", [](tagdbFile& f) { f.writeBytes("\x01\x02\x03\x04", 4); }, "04000000 01020304",
       "00000004 01020304"},
      {"string abc", [](tagdbFile& f) { f.writeString("abc"); }, "04000000 61626300", "00000004 61626300"},
      {"null string", [](tagdbFile& f) { f.writeString(nullptr); }, "ffffffff", "ffffffff"},
  };
  for (const Row& r : rows) {
    // The path is reused, so a row passes only if opening for writing drops the longer content of
    // an earlier row.
    const std::string path = dir.File("f");
    EXPECT_EQ(Hex(swapped ? r.swapped : r.plain), WriteWith(path, r.write)) << r.name;
  }

  // Everything reads back as written.
  const std::string path = dir.File("all");
  WriteWith(path, [](tagdbFile& f) {
    f.writeInteger(1);
    f.writetagdbId(-7);
    f.writeBytes(nullptr, 0);
    f.writeBytes("", 0);
    f.writeString("abc");
  });
  tagdbLocalFile f;
  ASSERT_EQ(Ok, f.open(path, ReadMode));
  int i = 0;
  std::int64_t id = 0;
  const void* data;
  int length = -1;
  const char* text;
  EXPECT_EQ(Ok, f.readInteger(i));
  EXPECT_EQ(1, i);
  EXPECT_EQ(Ok, f.readtagdbId(id));
  EXPECT_EQ(-7, id);
  EXPECT_EQ(Ok, f.readBytes(data, length));
  EXPECT_EQ(nullptr, data);
  EXPECT_EQ(0, length);
  // Null and empty items both give length 0; only the pointer tells them apart. The empty one
  // still comes in a buffer that the caller must free.
  EXPECT_EQ(Ok, f.readBytes(data, length));
  EXPECT_NE(nullptr, data);
  EXPECT_EQ(0, length);
  std::free(const_cast<void*>(data));
  EXPECT_EQ(Ok, f.readString(text));
  EXPECT_STREQ("abc", text);
  std::free(const_cast<char*>(text));
  EXPECT_EQ(Failure, f.readInteger(i)) << "an integer at the end of the file";
}

TEST(TagdbFile, SwapSwitchInItsOwnProcess)
{
  // Keeps a child that was started with a wider filter from starting children of its own.
  if (std::getenv("TAGDB_SWAP_CHILD")) GTEST_SKIP() << "the child runs the encodings only";
  // This must follow any renaming of the test: a filter that matches nothing can still exit with 0
  // and would look like a pass.
  const int status = RunSwapped("TagdbFile.EncodingsAreByteExact");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(TagdbFile, ShortAndOversizedItemsFailWithoutHandingOutBuffers)
{
  kostest::TempDir dir;
  struct Row {
    const char* name;
    std::string bytes;
    bool string;
  };
  // The first row promises 8 bytes and holds 3; ffffff7f promises 2147483647 with one byte behind
  // it. A string's length includes its zero byte, so length 0 is invalid, and length 3 with "abc"
  // has no terminator.
  const Row rows[] = {
      {"bytes cut short", Hex("08000000 616263"), false},
      {"bytes longer than the file", Hex("ffffff7f 61"), false},
      {"string cut short", Hex("05000000 6162"), true},
      {"string without its zero byte", Hex("03000000 616263"), true},
      {"string of length 0", Hex("00000000"), true},
      {"length cut short", Hex("0400"), false},
  };
  for (const Row& r : rows) {
    const std::string path = dir.File("bad");
    ASSERT_TRUE(kostest::WriteFile(path, r.bytes));
    tagdbLocalFile f;
    ASSERT_EQ(Ok, f.open(path, ReadMode));
    if (r.string) {
      // The non-null start value proves that a failed read clears the pointer itself, so a caller
      // can't go on to use or free a stale one.
      const char* text = "untouched";
      EXPECT_EQ(Failure, f.readString(text)) << r.name;
      EXPECT_EQ(nullptr, text) << r.name;
    } else {
      const void* data = "untouched";
      int length = 9;
      EXPECT_EQ(Failure, f.readBytes(data, length)) << r.name;
      EXPECT_EQ(nullptr, data) << r.name;
    }
  }
}

TEST(TagdbFile, LargeWritesGoOutInWholeBuffers)
{
  kostest::TempDir dir;
  // Drops operations recorded by earlier tests in this process, which would spoil the count of
  // writes.
  Faults().reset();
  std::string big(300000, 'x');
  // Cut to one byte, i * 7 passes through all 256 values before it repeats, so a lost or doubled
  // byte shifts the rest and shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  {
    tagdbtest::FaultFile f;
    ASSERT_EQ(Ok, f.open(dir.File("big"), WriteMode));
    ASSERT_EQ(Ok, f.writeRaw(big.data(), static_cast<int>(big.size())));
    // Closing sends out the last, partly filled buffer, so the count below is complete only after
    // it.
    ASSERT_EQ(Ok, f.close());
  }
  int writes = 0;
  for (const auto& op : Faults().ops) writes += op.op == Op::Write;
  EXPECT_EQ(3, writes);
  EXPECT_EQ(big, kostest::ReadFile(dir.File("big")));
  Faults().reset();
}

TEST(TagdbFile, ReopenClosesTheEarlierFileAndCallbackHearsFirst)
{
  kostest::TempDir dir;
  struct Recorder : tagdbFileAccessObjFunc {
    std::vector<std::pair<std::string, int>> seen;
    // A "+" marks a file that already has content when the callback runs, which makes the order of
    // callback and access visible in the list.
    int operator()(const KOSUnicodeString& iPath, int iValue) override
    {
      // Told before the access: a file to be opened for writing is not there yet.
      seen.emplace_back(iPath.ConvertToUTF8() + (kostest::ReadFile(iPath.ConvertToUTF8()).empty() ? "" : "+"),
                        iValue);
      return 1;  // ignored
    }
  } recorder;
  tagdbLocalFile f;
  f.informOnFileAccess(&recorder);
  ASSERT_EQ(Ok, f.open(dir.File("a"), WriteMode));
  f.writeInteger(42);
  ASSERT_EQ(Ok, f.open(dir.File("a"), ReadMode));  // closes "a", writing its buffered bytes
  int v = 0;
  EXPECT_EQ(Ok, f.readInteger(v));
  EXPECT_EQ(42, v);
  EXPECT_EQ(Ok, f.remove(dir.File("a")));
  EXPECT_EQ(Failure, f.open(dir.File("a"), ReadMode));
  // The values are 1 for a write open, 0 for a read open and 2 for a remove. The last entry has no
  // "+" because the file is gone, and it shows that the callback runs even when the open then
  // fails.
  const std::vector<std::pair<std::string, int>> expected = {
      // The read's callback comes before fileOpen closes and flushes the writer.
      {dir.File("a"), 1}, {dir.File("a"), 0}, {dir.File("a") + "+", 2}, {dir.File("a"), 0}};
  EXPECT_EQ(expected, recorder.seen);
}

TEST(TagdbFile, OpensNeverFollowSymbolicLinks)
{
  kostest::TempDir dir;
  ASSERT_TRUE(kostest::WriteFile(dir.File("target"), "keep"));
  ASSERT_EQ(0, ::symlink(dir.File("target").c_str(), dir.File("link").c_str()));
  tagdbLocalFile f;
  EXPECT_EQ(Failure, f.open(dir.File("link"), WriteMode));
  EXPECT_EQ(Failure, f.open(dir.File("link"), ReadMode));
  // Had the write open followed the link, it would have emptied the target.
  EXPECT_EQ("keep", kostest::ReadFile(dir.File("target")));
}
