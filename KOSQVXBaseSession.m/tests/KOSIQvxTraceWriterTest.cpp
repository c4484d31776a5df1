/*
 * Checks that the trace writer puts queued values into its file in order, and that its
 * asynchronous writes stay independent of later use of the writer. Each test sets a path, adds
 * values, starts a write with DoAsyncWrite and then calls WaitForWrites before looking at the
 * result. A FIFO serves to hold one write back while others are queued behind it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "KOSAsyncTasksServices_NG.h"
#include "KOSIQvxTraceWriter.h"
#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSTestTempDir.h"

namespace {

// Runs the task platform on this (main) thread until every started write
// has ended.
void WaitForWrites()
{
  // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
  ASSERT_EQ(KOSAsyncTasksServices_NG().WaitAllAsyncTasks(), S_OK);
}

// Key and Text wrap the same pointer type so that the variant can tell which operator<< a value is
// meant for.
struct Key {
  const char* text;
};
struct Text {
  const char* text;
};
using Value = std::variant<Key, Text, KOSPlxAny>;

void Add(KOSIQvxTraceWriter& ioWriter, const std::vector<Value>& iValues)
{
  for (const Value& value : iValues) {
    if (const Key* key = std::get_if<Key>(&value))
      ioWriter << KOSPlxKeyString(key->text);
    else if (const Text* text = std::get_if<Text>(&value))
      ioWriter << KOSUnicodeString(text->text);
    else
      ioWriter << std::get<KOSPlxAny>(value);
  }
}

// Everything written to the FIFO iPath, read on a thread of its own.
class FifoReader {
 public:
  explicit FifoReader(const std::string& iPath)
      : _thread([this, iPath] {
          const int fd = ::open(iPath.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
          if (fd < 0) return;
          char buffer[256];
          // read returns 0 once the writer has closed its end, which is how the loop knows that
          // the text is complete.
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) _text.append(buffer, static_cast<std::size_t>(n));
          ::close(fd);
        })
  {
  }
  // Call it exactly once: the text may be read only after the thread has ended, and destroying a
  // thread that was not joined terminates the program.
  std::string Join()
  {
    _thread.join();
    return _text;
  }

 private:
  std::string _text;
  // Must stay declared after _text. Members are built in this order, and the thread appends to
  // _text as soon as it starts.
  std::thread _thread;
};

}  // namespace

TEST(KOSIQvxTraceWriter, WritesEveryValueInOrderWithoutSeparators)
{
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::string expected;
  };
  // A string held in a KOSPlxAny is written with quotes and a number without, so the third case
  // gives k1s1"v"k2s27, where the last 7 is the variant.
  const std::vector<Case> cases{
      {"a k b", {Text{"a"}, Key{"k"}, Text{"b"}}, "akb"},
      {"string variant string", {Text{"x"}, KOSPlxAny(42), Text{"y"}}, "x42y"},
      {"kinds interleaved",
       {Key{"k1"}, Text{"s1"}, KOSPlxAny("v"), Key{"k2"}, Text{"s2"}, KOSPlxAny(7)},
       "k1s1\"v\"k2s27"},
      {"nothing", {}, ""},
  };
  kostest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOSIQvxTraceWriter writer;
    const std::string path = dir.File(c.name);
    writer.SetFilePath(KOSUnicodeString(path));
    Add(writer, c.values);
    ASSERT_EQ(writer.DoAsyncWrite(), S_OK);
    WaitForWrites();
    EXPECT_EQ(kostest::ReadFile(path), c.expected);
  }
}

TEST(KOSIQvxTraceWriter, UnopenablePathWritesNothingAndTheValuesAreGone)
{
  kostest::TempDir dir;
  KOSIQvxTraceWriter writer;
  writer.SetFilePath(KOSUnicodeString(dir.File("missing/trace.txt")));
  writer << KOSUnicodeString("lost");
  // S_OK tells only that the write was started; the path that cannot be opened does not show here.
  ASSERT_EQ(writer.DoAsyncWrite(), S_OK);
  WaitForWrites();
  EXPECT_FALSE(::access(dir.File("missing").c_str(), F_OK) == 0);

  // The next write has only what came after, and replaces the file.
  ASSERT_TRUE(kostest::WriteFile(dir.File("trace.txt"), "old content"));
  writer.SetFilePath(KOSUnicodeString(dir.File("trace.txt")));
  writer << KOSUnicodeString("next");
  ASSERT_EQ(writer.DoAsyncWrite(), S_OK);
  WaitForWrites();
  // The old content is longer than the new. Writing over it without truncating would leave
  // "nextcontent".
  EXPECT_EQ(kostest::ReadFile(dir.File("trace.txt")), "next");
}

// The first write stays stuck opening a FIFO that nobody reads while the
// caller goes on adding values and starting writes.
TEST(KOSIQvxTraceWriter, ValuesAddedDuringAWriteGoToTheNextWritesInOrder)
{
  kostest::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.File("after.txt");

  KOSIQvxTraceWriter writer;
  writer.SetFilePath(KOSUnicodeString(fifo));
  for (int i = 0; i < 100; ++i) writer << KOSUnicodeString(std::to_string(i) + ",");
  ASSERT_EQ(writer.DoAsyncWrite(), S_OK);

  std::string expected;
  // Changed while the first write is pending, which must still go to the path set when it was
  // started.
  writer.SetFilePath(KOSUnicodeString(file));
  for (int round = 0; round < 5; ++round) {
    // Each write replaces the file, so only the last round counts: the file must hold "4.0;" to
    // "4.49;".
    expected.clear();
    for (int i = 0; i < 50; ++i) {
      const std::string value = std::to_string(round) + "." + std::to_string(i) + ";";
      expected += value;
      // Every third value is a key, so the order must hold across both kinds within one write.
      if (i % 3 == 0)
        writer << KOSPlxKeyString(value.c_str());
      else
        writer << KOSUnicodeString(value);
    }
    ASSERT_EQ(writer.DoAsyncWrite(), S_OK);
  }

  // The reader must exist before the wait, or the first write would never get past opening the
  // FIFO.
  FifoReader reader(fifo);
  WaitForWrites();
  std::string first;
  for (int i = 0; i < 100; ++i) first += std::to_string(i) + ",";
  // Also shows that no value of the later rounds slipped into the first write.
  EXPECT_EQ(reader.Join(), first);
  EXPECT_EQ(kostest::ReadFile(file), expected);  // the last write, whole, replaced the others
}

TEST(KOSIQvxTraceWriter, AWriteOutlivesItsWriter)
{
  kostest::TempDir dir;
  {
    KOSIQvxTraceWriter writer;
    writer.SetFilePath(KOSUnicodeString(dir.File("t.txt")));
    writer << KOSUnicodeString("kept");
    // The writer is destroyed at the end of this scope, before the wait, so the pending write must
    // own its values and path.
    ASSERT_EQ(writer.DoAsyncWrite(), S_OK);
  }
  WaitForWrites();
  EXPECT_EQ(kostest::ReadFile(dir.File("t.txt")), "kept");
}
