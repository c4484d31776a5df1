#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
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
  std::thread a([] { EmitUpdate(100, 0); });
  std::thread b([] { EmitUpdate(0, 2500); });
  a.join();
  b.join();
}

// The audit lines that name iName, from every audit file of this process.
std::vector<std::string> AuditLines(const std::string& iName)
{
  std::vector<std::string> lines;
  const std::filesystem::path dir = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "KOSQVX" / "audit";
  if (!std::filesystem::exists(dir)) return lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string text = kostest::ReadFile(entry.path());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = text.substr(start, end - start);
      if (line.find("|processor=" + iName + "|") != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace

TEST(KOSAsyncLogListener, CommandWritesBeginAndEndWithByteCounts)
{
  KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("00001_jOVQ select"));
  EXPECT_EQ(listener->StartTracing(), S_OK);
  EmitFromThreads();
  EXPECT_EQ(listener->EndTracing(), S_OK);
  EXPECT_EQ(listener->GetWrittenBytes(), 100);
  EXPECT_EQ(listener->GetReadBytes(), 2500);
  listener.Reset();  // closes the audit file

  const std::vector<std::string> lines = AuditLines("00001_jOVQ select");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("JOVQPerfo|", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("|JOVQCommandBegin|"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("|time_t="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("elaps="), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|JOVQCommandEnd|"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("|elaps="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("|cpu="), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("|writtenBytes=100|readBytes=2500"), std::string::npos) << lines[1];

  // Audit records hold session data.
  const std::filesystem::path dir = std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "KOSQVX" / "audit";
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(KOSAsyncLogListener, OtherNamesCountButWriteNothingAndStopListening)
{
  KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("plain task"));
  EmitUpdate(5, 5);  // before StartTracing: not registered
  listener->StartTracing();
  EmitFromThreads();
  listener->EndTracing();
  EmitUpdate(7, 7);  // after EndTracing: no event reaches it
  EXPECT_EQ(listener->GetWrittenBytes(), 100);
  EXPECT_EQ(listener->GetReadBytes(), 2500);
  EXPECT_TRUE(AuditLines("plain task").empty());
}

TEST(KOSAsyncLogListener, CountsPastTwoGibibytes)
{
  KOSPlxSR<KOSAsyncLogListener> listener(new KOSAsyncLogListener("big"));
  listener->StartTracing();
  for (int i = 0; i < 3; ++i) EmitUpdate(1 << 30, 0);
  listener->EndTracing();
  EXPECT_EQ(listener->GetWrittenBytes(), 3LL << 30);
}

using KOSAsyncLogListenerDeathTest = testing::Test;

// The audit switch is an environment case: it runs in a child of its own.
TEST_F(KOSAsyncLogListenerDeathTest, AuditLogOffWritesNothing)
{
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
