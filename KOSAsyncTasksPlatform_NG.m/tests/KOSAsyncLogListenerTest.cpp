/*
 * Checks how the async log listener sums the written and read bytes of the notifier's update
 * events, and which names get a begin and an end line in the audit files. Events are emitted
 * straight on the notifier's source, partly from short-lived threads, and count while a listener
 * is between StartTracing and EndTracing. AuditDir has to run before the first listener of the
 * process, and a listener is released before its audit lines are read back. The last test looks at
 * the notifier's end context alone, without a listener.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncLogListener.h"
#include "KOSPlxSR.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSTestTempDir.h"

namespace {

// Emits one "update" event (type, written, read) as the HTTP transport does.
void EmitUpdate(int iWritten, int iRead)
{
  KOSPlxEventSource* source = KOSQvxAsyncRequestNotifier::get().source();
  // On a null source ASSERT_NE leaves this function but not the calling test, which goes on and
  // then also misses its totals.
  ASSERT_NE(source, nullptr);
  KOSPlxAny value;
  value.BuildDefaultValue(KOSPlxKind::Void, true, KOSPlxKind::Void);
  KOSPlxAny type;
  type.SetEnum(KOSQvxAsyncRequestNotifier::requestType_WPT, "requestType_WPT");
  value.Append(type);
  value.Append(KOSPlxAny(iWritten));
  value.Append(KOSPlxAny(iRead));
  KOSPlxEventContext context = source->Emit(KOSQvxAsyncRequestNotifier::Event_Update);
  context.Add(value);
  context.Commit();
}

void EmitFromThreads()
{
  // Both threads are joined before returning, so a caller can compare totals at once: 100 + 0
  // written and 0 + 2500 read, whichever thread emits first.
  std::thread a([] { EmitUpdate(100, 0); });
  std::thread b([] { EmitUpdate(0, 2500); });
  a.join();
  b.join();
}

// The audit directory of these tests: "KOSTemp" is read once per process,
// before the first listener makes its audit log.
std::filesystem::path AuditDir()
{
  // The initialiser runs at the first call; later calls return the same path and leave the
  // environment alone.
  static const std::string temp = [] {
    const std::string path = kostest::TestRoot() + "/kostemp";
    ::setenv("KOSTemp", path.c_str(), 1);
    return path;
  }();
  return std::filesystem::path(temp) / "AuditG8";
}

// The audit lines that name iName, from every audit file of this process.
std::vector<std::string> AuditLines(const std::string& iName)
{
  std::vector<std::string> lines;
  const std::filesystem::path dir = AuditDir();
  if (!std::filesystem::exists(dir)) return lines;
  const std::string key = ";processor=" + iName;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = kostest::ReadFile(entry.path());
    std::size_t start = 0;
    // Text after the last line feed is dropped, so a partly written last line does not count as a
    // record.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      const std::size_t at = line.find(key);
      // The name must end the line, as in a begin record, or be followed by a semicolon, as in an
      // end record. A search for "big" therefore does not pick up a processor called "bigger".
      if (at != std::string::npos && (at + key.size() == line.size() || line[at + key.size()] == ';'))
        lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

TEST(KOSAsyncLogListener, CommandWritesBeginAndEndWithByteCounts)
{
  // Called for its effect on the environment; the path itself is not needed yet.
  AuditDir();
  KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("00001_jOVQ select"));
  EXPECT_EQ(listener->StartTracing(), S_OK);
  EmitFromThreads();
  EXPECT_EQ(listener->EndTracing(), S_OK);
  EXPECT_EQ(listener->GetWrittenBytes(), 100);
  EXPECT_EQ(listener->GetReadBytes(), 2500);
  listener.Reset();  // closes the audit file

  const std::vector<std::string> lines = AuditLines("00001_jOVQ select");
  ASSERT_EQ(lines.size(), 2u);
  const std::regex begin(R"(Time=[^;]+;Time_t=\d+\.\d{6};Operation=JOVQCommandBegin;processor=00001_jOVQ select)");
  EXPECT_TRUE(std::regex_match(lines[0], begin)) << lines[0];
  // Elapsed and CPU times differ from run to run, so digits are enough for them, while the byte
  // counts must be the exact totals of the two threads.
  const std::regex end(
      R"(Time=[^;]+;Time_t=\d+\.\d{6};Operation=JOVQCommandEnd;processor=00001_jOVQ select;elaps=\d+;cpu=\d+;)"
      R"(writtenBytes=100;readBytes=2500)");
  EXPECT_TRUE(std::regex_match(lines[1], end)) << lines[1];

  // Audit records hold session data.
  struct stat st{};
  ASSERT_EQ(::stat(AuditDir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
  // directory (0700) or read and write its files (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(AuditDir())) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(KOSAsyncLogListener, OtherNamesCountButWriteNothingAndStopListening)
{
  AuditDir();
  KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("plain task"));
  EmitUpdate(5, 5);  // before StartTracing: not registered
  listener->StartTracing();
  EmitFromThreads();
  listener->EndTracing();
  EmitUpdate(7, 7);  // after EndTracing: no event reaches it
  // Had the events outside the tracing span been counted, these totals would be 112 and 2512.
  EXPECT_EQ(listener->GetWrittenBytes(), 100);
  EXPECT_EQ(listener->GetReadBytes(), 2500);
  EXPECT_TRUE(AuditLines("plain task").empty());
}

TEST(KOSAsyncLogListener, CountsPastTwoGibibytes)
{
  AuditDir();
  KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("big"));
  listener->StartTracing();
  // One step of 1 << 30 fits an int, but three add up to 3221225472, more than the 2147483647 that
  // a signed 32-bit total can hold.
  for (int i = 0; i < 3; ++i) EmitUpdate(1 << 30, 0);
  listener->EndTracing();
  EXPECT_EQ(listener->GetWrittenBytes(), 3LL << 30);
}

using KOSAsyncLogListenerDeathTest = testing::Test;

// The audit switch is an environment case: it runs in a child of its own.
TEST_F(KOSAsyncLogListenerDeathTest, AuditLogOffWritesNothing)
{
  // Settled before the child starts, so that it inherits the setting. In the child the listener's
  // scope closes before the lines are read, and exit code 0 means that no line named it.
  AuditDir();
  ::setenv("DEACTIVATE_PERFO_LOGS", "1", 1);
  EXPECT_EXIT(
      {
        {
          KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("off_jOVQ"));
          listener->StartTracing();
          EmitUpdate(1, 2);
          listener->EndTracing();
        }
        std::_Exit(AuditLines("off_jOVQ").empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("DEACTIVATE_PERFO_LOGS");
}

TEST(KOSQvxAsyncRequestNotifier, EndContextListsTypeTimesAndCounts)
{
  KOSQvxAsyncRequestNotifier::get();
  ASSERT_NE(KOSQvxAsyncRequestNotifier::get().source(), nullptr);
  EXPECT_EQ(KOSQvxAsyncRequestNotifier::get().source()->FindEvent("end"), 3);
  const KOSPlxAny context =
      KOSQvxAsyncRequestNotifier::BuildEndContext(KOSQvxAsyncRequestNotifier::requestType_JNR, 10, 20, 1, 2);
  ASSERT_EQ(context.Size(), 5);
  int type = -1;
  KOSPlxKeyString name;
  // At counts from 1: the type comes first, then the start and the end time.
  ASSERT_EQ(context.At(1)->TryGetEnum(type, name), S_OK);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(name, KOSPlxKeyString("requestType_JNR"));
  std::int64_t start = 0, end = 0;
  EXPECT_EQ(context.At(2)->TryGetInt64(start), S_OK);
  EXPECT_EQ(context.At(3)->TryGetInt64(end), S_OK);
  EXPECT_EQ(start, 10);
  EXPECT_EQ(end, 20);
  EXPECT_GT(KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC(), 0);
}
