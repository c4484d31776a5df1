// The switch and the record services over the fake maintenance managers of
// modes 5, 6 and 7 (installed in this process one after the other).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "HLMSysNetwork.h"
#include "HLMSysTSArgs.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionRecordServices.h"
#include "KOSSessionFakeManagers.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

// Counts log lines holding the assert marker; a line with two markers still counts once. The log
// keeps growing while the process runs, so a caller takes the count before its call and looks at
// the difference.
int Asserts()
{
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int n = 0;
  for (std::string line; std::getline(log, line);) n += line.find(">> ASSERT ON ") != std::string::npos;
  return n;
}

// Installs the manager of iMode (0: none at all), and iReporter when given.
void UseMode(int iMode, KOSIPLMMaintenanceTubeErrorReporter* iReporter = nullptr)
{
  // What was held for the previous mode is dropped before anything new is installed. The refusal
  // flag is written on each call, so a later call with a mode other than 0 lifts the refusal that
  // mode 0 had set.
  QvxSessionCoordinatorInstance::DeleteAll();
  QvxSessionCoordinatorInstance::SetRecordManagerRefusedForTest(iMode == 0);
  if (iMode != 0) {
    // A fatal assertion in a helper leaves just the helper: the calling test goes on, and its own
    // checks then run without the manager.
    ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager(nullptr, iMode), S_OK);
  }
  if (iReporter) {
    ASSERT_EQ(QvxSessionCoordinatorInstance::SetTubeErrorReporter(iReporter), S_OK);
  }
}

// Joins every NuxTrace.xml found at any depth under iBase. The directory iterator gives no fixed
// order, so callers may search the result for a text but must not rely on where it stands.
std::string TraceText(const std::string& iBase)
{
  std::string xml;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(iBase))
    if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
  return xml;
}

// Subscriber that records what reaches it: a count for switches, the result codes for connections.
// Its destructor is protected, so a test makes it with new and gives it up with Release, and must
// read the records before that.
class Counter : public KOSEventSubscriber {
  KOS_DECLARE_CLASS

 public:
  // The client data must be the subscriber itself, so a subscription to this method has to pass
  // the same object twice: as the receiver and as the data.
  void OnSwitch(KOSEventSubscriber*, KOSNotification* iNotification, void* iData)
  {
    ++switches;
    EXPECT_EQ(iData, this);
    EXPECT_STREQ(iNotification->IsA(), "KOSQvxOnlineOfflineSwitchOccured");
  }
  // The cast is not checked at run time, so this method may be subscribed to connection
  // notifications only. It ignores the client data, which is why null is passed for it.
  void OnConnection(KOSEventSubscriber*, KOSNotification* iNotification, void*)
  {
    results.push_back(static_cast<KOSQvxOnlineOfflineConnectionNotif*>(iNotification)->GetResult());
  }
  int switches = 0;
  std::vector<int> results;

 protected:
  ~Counter() override = default;
};
KOS_DEFINE_CLASS(Counter, KOSEventSubscriber, nullptr, "Test")

class Reporter : public KOSIPLMMaintenanceTubeErrorReporter {
 public:
  // Each report becomes "type|text1|text2;", so a report of type 3 with two empty texts reads
  // "3||;". Reports are appended, which lets a test check their order and number in one
  // comparison.
  HRESULT ReportTubeError(PLMMaintenanceTubeTubeErrorType iType, const KOSUnicodeString& iText1,
                          const KOSUnicodeString& iText2) override
  {
    log += std::to_string(iType) + "|" + iText1.ConvertToUTF8() + "|" + iText2.ConvertToUTF8() + ";";
    return S_OK;
  }
  std::string log;

 protected:
  ~Reporter() override = default;
};

class SwitchTest : public ::testing::Test {
 protected:
  void TearDown() override
  {
    HLMSysSetNetworkStateForTest(-1);
    // Installing mode 1 goes through UseMode so that a refusal left by a mode 0 test is lifted;
    // the manager it installs is then dropped again, and the next test in this process starts with
    // none.
    UseMode(1);
    QvxSessionCoordinatorInstance::DeleteAll();
  }
};

}  // namespace

// Installs each mode in turn, forces the network state and compares all the queries with one row.
// Tracing starts before the loop because the reasons for refused switches are looked up in the
// trace at the end.
TEST_F(SwitchTest, ModesAndNetworkTable)
{
  kostest::TempDir traces;
  // The variable is set before StartTrace so that the trace files land under the temporary
  // directory that TraceText searches.
  ASSERT_EQ(::setenv("NUX_XML_TRACE", traces.path().c_str(), 1), 0);
  ASSERT_EQ(KOSQvsXmlTraces::StartTrace(), S_OK);
  const struct {
    int mode;
    bool network;
    // In these eight rows initDone is the opposite of canSwitch. Mode 5 may switch with or without
    // a network, while modes 6 and 7 need one.
    bool online, offline, offlineAuto, canSwitch, initDone;
    // Expected answer to a request from 5 to 6. Where canSwitch is false it is E_NOTIMPL.
    // Otherwise the installed mode decides: 5 fits the request and gives S_OK, 6 is already the
    // target and gives S_FALSE, 7 is neither and gives E_FAIL.
    HRESULT check;
  } rows[] = {
      // mode 0: no manager at all, which reads as mode 1
      {0, true, true, false, false, false, true, E_NOTIMPL},
      {1, true, true, false, false, false, true, E_NOTIMPL},
      {5, false, true, false, false, true, false, S_OK},
      {5, true, true, false, false, true, false, S_OK},
      {6, false, false, true, false, false, true, E_NOTIMPL},
      {6, true, false, true, false, true, false, S_FALSE},
      {7, false, false, true, true, false, true, E_NOTIMPL},
      {7, true, false, true, true, true, false, E_FAIL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "mode " << row.mode << " network " << row.network);
    UseMode(row.mode);
    HLMSysSetNetworkStateForTest(row.network ? 1 : 0);
    // Has to follow both the mode and the network, since its outcome depends on them: mode 6 ends
    // with the initialisation done when the network is down, and not done when it is up.
    KOSQvxOnlineOfflineSwitch::AdditionalOfflineInit();
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::IsOnline(), row.online);
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::IsOffline(), row.offline);
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::IsOfflineAuto(), row.offlineAuto);
    // This depends on the mode alone. CanSwitch also looks at the network: for mode 6 without one,
    // CanSwitchOffline is true and CanSwitch is false.
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::CanSwitchOffline(), row.mode >= 5);
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::CanSwitch(), row.canSwitch);
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone(), row.initDone);
    EXPECT_EQ(KOSQvxOnlineOfflineSwitch::CheckSwitchRequest(5, 6), row.check);
    // The record services' queries are strict.
    EXPECT_EQ(KOSQvxSessionRecordServices::IsOffline(), row.mode == 6);
    // The two classes disagree on purpose. In mode 7 the switch reports both offline and offline
    // auto, while the services report offline auto alone; in mode 1 the switch reports online and
    // the services report none of the three.
    EXPECT_EQ(KOSQvxSessionRecordServices::IsOfflineAuto(), row.mode == 7);
    EXPECT_EQ(KOSQvxSessionRecordServices::IsOnline(), row.mode == 5);
  }
  // Mode 5: the flag decides.
  UseMode(5);
  // Sets the flag by hand, then shows that AdditionalOfflineInit in mode 5 takes it back, so a
  // caller that wants the flag kept must set it after that call.
  KOSQvxOnlineOfflineSwitch::SetOfflineInitHasDone();
  EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone());
  KOSQvxOnlineOfflineSwitch::AdditionalOfflineInit();
  EXPECT_FALSE(KOSQvxOnlineOfflineSwitch::IsOfflineInitDone());
  KOSQvsXmlTraces::StopTrace();
  const std::string xml = TraceText(traces.path());  // texts are XML-escaped
  EXPECT_NE(xml.find("Can&apos;t switch because not connected"), std::string::npos) << xml;
  EXPECT_NE(xml.find("Can&apos;t switch because of record mode : 1"), std::string::npos) << xml;
}

// Goes from mode 5 to 6 and back with the network up, checking the installed manager and the
// "offline" argument, which has to follow the mode in both directions.
TEST_F(SwitchTest, SwitchInstallsTheTargetManager)
{
  UseMode(5);
  HLMSysSetNetworkStateForTest(1);
  ASSERT_EQ(KOSQvxOnlineOfflineSwitch::CheckSwitchRequest(5, 6), S_OK);
  ASSERT_EQ(KOSQvxOnlineOfflineSwitch::Switch(5, 6), S_OK);
  EXPECT_TRUE(KOSQvxSessionRecordServices::IsOffline());
  KOSUnicodeString value;
  EXPECT_EQ(HLMSysTSGetArg("offline", value), S_OK);
  EXPECT_EQ(value, KOSUnicodeString("true"));
  // The same request that gave S_OK before the switch gives S_FALSE now, because mode 6 is already
  // in place.
  EXPECT_EQ(KOSQvxOnlineOfflineSwitch::CheckSwitchRequest(5, 6), S_FALSE);
  ASSERT_EQ(KOSQvxOnlineOfflineSwitch::Switch(6, 5), S_OK);
  // S_FALSE means that the argument is gone after the way back. The content of value is not
  // checked here, as it may still be what the earlier call put there.
  EXPECT_EQ(HLMSysTSGetArg("offline", value), S_FALSE);
}

// The same reporter is installed again for each mode, so its log runs on. Mode 5 adds nothing;
// modes 6 and 7 each add type 3 for argument 1 and type 2 for argument 0, which gives 3, 2, 3, 2.
TEST_F(SwitchTest, OfflineReportsTubeErrorsOnlyWhenOffline)
{
  auto* reporter = new Reporter;
  UseMode(5, reporter);
  EXPECT_FALSE(KOSQvxOnlineOfflineSwitch::IsOfflineWithReport(1));
  EXPECT_EQ(reporter->log, "");
  for (int mode : {6, 7}) {
    UseMode(mode, reporter);
    EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOfflineWithReport(1));
    EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOfflineWithReport(0));
  }
  EXPECT_EQ(reporter->log, "3||;2||;3||;2||;");
  // Gives up the reference that the test got from new. It comes last because the log is read
  // through that pointer just before.
  reporter->Release();
}

// The first half follows the switch callbacks, the second half the connection callbacks of an
// adapter. In both, one subscriber leaves early and the other must go on receiving.
TEST_F(SwitchTest, SubscribersGetOneNotificationPerEmission)
{
  auto* a = new Counter;
  auto* b = new Counter;
  // The cast turns the member function pointer into the type that the subscription takes. The last
  // argument is the subscriber again, as OnSwitch expects.
  const int idA = KOSQvxOnlineOfflineSwitch::AddCallbackOnSwitch(a, static_cast<KOSSubscriberMethod>(&Counter::OnSwitch), a);
  const int idB = KOSQvxOnlineOfflineSwitch::AddCallbackOnSwitch(b, static_cast<KOSSubscriberMethod>(&Counter::OnSwitch), b);
  ASSERT_GT(idA, 0);
  KOSQvxOnlineOfflineSwitch::EmitCallback();
  KOSQvxOnlineOfflineSwitch::EmitCallback();
  KOSQvxOnlineOfflineSwitch::RemoveCallbackOnSwitch(a, idA);
  KOSQvxOnlineOfflineSwitch::EmitCallback();
  // Three emissions so far: a was removed after the second and has 2, b was there for all and has
  // 3. Both are read now because b is released next.
  EXPECT_EQ(a->switches, 2);
  EXPECT_EQ(b->switches, 3);
  b->Release();  // gone without removing its callback: skipped
  KOSQvxOnlineOfflineSwitch::EmitCallback();
  KOSQvxOnlineOfflineSwitch::RemoveCallbackOnSwitch(b, idB);

  auto* adapter = new KOSQvxOnlineOfflineConnectionAdapter;
  auto* c = new Counter;
  // The returned id is kept for a because the removal below needs it together with the subscriber;
  // c stays subscribed, so its id is not needed.
  const int idC = adapter->AddConnectionCallbackSubcription(a, static_cast<KOSSubscriberMethod>(&Counter::OnConnection), nullptr);
  adapter->AddConnectionCallbackSubcription(c, static_cast<KOSSubscriberMethod>(&Counter::OnConnection), nullptr);
  EXPECT_EQ(adapter->ConnectionFailure(), S_OK);
  EXPECT_EQ(adapter->ConnectionSuccess(), S_OK);
  EXPECT_EQ(adapter->RemoveConnectionCallbackSubcription(a, idC), S_OK);
  EXPECT_EQ(adapter->OfflineConnectionFailure(), S_OK);
  // Failure is delivered as 1, success as 0 and an offline failure as 2. Subscriber a was removed
  // before the third event and so lacks the 2.
  EXPECT_EQ(a->results, (std::vector<int>{1, 0}));
  EXPECT_EQ(c->results, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(adapter->NeedsCallbackForConnection(), 0);
  EXPECT_EQ(adapter->SetFakeConnectionAbortedForOffline(), S_FALSE);
  adapter->Release();
  a->Release();
  c->Release();
}

// Calls each service once with no manager installed. Every row has to give its neutral answer and
// add exactly one assert to the log.
TEST_F(SwitchTest, RecordServicesWithoutManagerAnswerNeutrally)
{
  UseMode(0);
  KOSIComSidlStreamTube* tube = nullptr;
  // The 7, like the text "kept" below, is a marker: it shows whether a call without a manager
  // writes to its output argument.
  unsigned int count = 7;
  KOSUnicodeString cache("kept");
  const struct {
    const char* what;
    // Makes the call and tells whether its answer was neutral. Calls that return nothing give a
    // plain true, so for them the assert count is the real check.
    std::function<bool()> neutral;
  } rows[] = {
      {"IsOnline", [] { return !KOSQvxSessionRecordServices::IsOnline(); }},
      {"IsOffline", [] { return !KOSQvxSessionRecordServices::IsOffline(); }},
      {"IsOfflineAuto", [] { return !KOSQvxSessionRecordServices::IsOfflineAuto(); }},
      {"GetPathToCache", [&] { return KOSQvxSessionRecordServices::GetPathToCache(cache) == S_OK && cache == KOSUnicodeString("kept"); }},
      {"GetPathToRecordData", [] { return KOSQvxSessionRecordServices::GetPathToRecordData().IsEmpty(); }},
      {"OpenLocalSaveStorage", [] { return !KOSQvxSessionRecordServices::OpenLocalSaveStorage(0); }},
      {"OpenLocalVaultStorage", [] { return !KOSQvxSessionRecordServices::OpenLocalVaultStorage(0); }},
      {"CreateTube", [&] { return KOSQvxSessionRecordServices::CreateTube(nullptr, tube) == E_FAIL; }},
      {"StartForceRecording", [] { return KOSQvxSessionRecordServices::StartForceRecording("x") == E_UNEXPECTED; }},
      {"StopForceRecording", [] { return KOSQvxSessionRecordServices::StopForceRecording() == E_UNEXPECTED; }},
      {"StartQueueForceRecording", [] { return KOSQvxSessionRecordServices::StartQueueForceRecording(QueueForceRecordType(1)) == E_UNEXPECTED; }},
      {"StopQueueForceRecording", [] { return KOSQvxSessionRecordServices::StopQueueForceRecording() == E_UNEXPECTED; }},
      {"ResetQueueId", [] { return KOSQvxSessionRecordServices::ResetQueueId(QueueForceRecordType(1)) == E_UNEXPECTED; }},
      {"GetReplayCount", [&] { return KOSQvxSessionRecordServices::GetReplayCount(QueueForceRecordType(1), count) == E_UNEXPECTED; }},
      {"ResetTubeIDs", [] { return KOSQvxSessionRecordServices::ResetTubeIDs() == E_UNEXPECTED; }},
      {"IsForceRecordingInProgress", [] { return !KOSQvxSessionRecordServices::IsForceRecordingInProgress(); }},
      {"IsQueueForceRecordingInProgress", [] { return !KOSQvxSessionRecordServices::IsQueueForceRecordingInProgress(); }},
      {"GetForceRecorderDataForjOVQ", [] { auto d = KOSQvxSessionRecordServices::GetForceRecorderDataForjOVQ(); return d.first == 0 && d.second.IsEmpty(); }},
      {"GetQueueForceRecorderDataForjOVQ", [] { auto d = KOSQvxSessionRecordServices::GetQueueForceRecorderDataForjOVQ(); return d.first == 0 && d.second.IsEmpty(); }},
      {"IncrementCountForjOVQ", [] { KOSQvxSessionRecordServices::IncrementCountForjOVQ(); return true; }},
      {"IncrementQueueCountForjOVQ", [] { KOSQvxSessionRecordServices::IncrementQueueCountForjOVQ(); return true; }},
      {"AddLogInfos", [] { KOSQvxSessionRecordServices::AddLogInfos("a", "b", {"c"}); return true; }},
      {"AddLogInfos4", [] { KOSQvxSessionRecordServices::AddLogInfos("a", "b", "c", "d"); return true; }},
      {"ReportTubeError", [] { KOSQvxSessionRecordServices::ReportTubeError(PLMMaintenanceTubeTubeErrorType(2), "", ""); return true; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken afresh for each row, so a row that logs too much or too little does not disturb the
    // rows after it.
    const int before = Asserts();
    EXPECT_TRUE(row.neutral());
    EXPECT_EQ(Asserts(), before + 1);
  }
  EXPECT_EQ(tube, nullptr);
  EXPECT_EQ(count, 7u);
  // These two stand outside the table, so their answers are checked but not whether they log an
  // assert.
  EXPECT_FALSE(KOSQvxSessionRecordServices::IsRecording());
  EXPECT_FALSE(KOSQvxSessionRecordServices::IsReplaying());
}

TEST_F(SwitchTest, RecordServicesForwardToTheManager)
{
  UseMode(7);
  EXPECT_FALSE(KOSQvxSessionRecordServices::IsOffline());
  EXPECT_TRUE(KOSQvxOnlineOfflineSwitch::IsOffline());
  // The fake's log is shared by the whole process, so it is emptied first; otherwise the exact
  // comparison below would include earlier calls.
  KOSTestFakeTubeLog().clear();
  KOSQvxSessionRecordServices::AddLogInfos("Perfo", "Begin", "Method", "KOSQvxThing::Run");
  EXPECT_EQ(KOSTestFakeTubeLog(), "Perfo|Begin|Method|KOSQvxThing::Run;");

  // Record data already set: refused, nothing changed.
  UseMode(5);
  ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordDataFromImagePath("/data/rec"), S_OK);
  const KOSUnicodeString before = KOSQvxSessionRecordServices::GetPathToRecordData();
  // An empty path here would let the comparison after the refused call pass without proving
  // anything.
  ASSERT_FALSE(before.IsEmpty());
  EXPECT_EQ(KOSQvxSessionRecordServices::InitializeFromCurrentLocalSaveImage(), E_UNEXPECTED);
  EXPECT_EQ(KOSQvxSessionRecordServices::GetPathToRecordData(), before);

  {
    // The object works through its lifetime: Replaying is true while it exists and false again
    // once the inner block has ended.
    KOSQvxSessionRecordServices::SecurityContext context;
    EXPECT_TRUE(KOSQvxSessionRecordServices::SecurityContext::Replaying());
  }
  EXPECT_FALSE(KOSQvxSessionRecordServices::SecurityContext::Replaying());
}
