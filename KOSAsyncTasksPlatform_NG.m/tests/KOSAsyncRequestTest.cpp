/*
 * Checks the request base class, meaning its status moves, texts and defaults, and then the
 * splittable and streamed classes built on it. Plain, Split and Streamed override hooks with fixed
 * answers or counters, so a test can tell what the base class itself did. Status tests compare the
 * error log before and after a move, while forbidden moves run in death tests, whose child process
 * must stop with the failed condition in its output. Execution numbers run on across a process, so
 * the test of the very first number starts the probe program afresh.
 */
#include <gtest/gtest.h>

#include <string>

#include "KOSAsyncMPPlatformAdapter.h"
#include "KOSAsyncSplittableRequest.h"
#include "KOSAsyncStreamedRequest.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSSysLog.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// The two context hooks leave distinct marks, 5 and "result", which lets a test see from the
// context alone which of them GetResult called.
class Plain : public KOSAsyncRequest {
 public:
  Plain() : KOSAsyncRequest(KOSAsyncRequest_HTTP, KOSAsyncAnswer_Default, Params()) {}
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Plain"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_HttpAdapter; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type) override { return nullptr; }
  bool HandleSyncRun() override { return false; }
  void AddProgressDataInContext(KOSAsyncTaskContextBase_NG& c) override { c._NbCompletedChildren = 5; }
  void AddExecResultInContext(KOSAsyncTaskContextBase_NG& c) override { c._ErrorText = "result"; }
};

// Counts the calls that reach its hooks, so tests can check what the base class caches or filters
// out before asking the derived class.
class Split : public KOSAsyncSplittableRequest {
 public:
  explicit Split(bool iFinal, bool iWithAdder = true)
      : KOSAsyncSplittableRequest(KOSAsyncRequest_VVS, KOSAsyncAnswer_Default, iFinal, Params()), _withAdder(iWithAdder)
  {
  }
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Split"); }
  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_MultiProcess; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type) override { return nullptr; }
  bool HandleSyncRun() override { return false; }
  bool IsEnoughElements() override { return false; }
  HRESULT GetSubRequests(KOSPlxVector<KOSAsyncRequest>&, bool) override { return S_OK; }
  // Answers S_OK even when it leaves oAdder untouched, so with iWithAdder false the base class's
  // own check has to notice the missing adder. The cast pointer may be called only on an object
  // that really is a Split.
  HRESULT GetElementAdder(ElementAdder& oAdder) override
  {
    ++adderAsked;
    if (_withAdder) oAdder = static_cast<ElementAdder>(&Split::Add);
    return S_OK;
  }
  HRESULT SetDuplicateElementsExt(AsyncBuilderDuplicateElements) override { return ++extCalls, S_OK; }
  using KOSAsyncSplittableRequest::OverwriteWhereClause;

  // Each call takes one int, not an array; the running sum shows that both calls of a test
  // arrived.
  HRESULT Add(void* iElements) { return added += *static_cast<int*>(iElements), S_OK; }
  int adderAsked = 0, added = 0, extCalls = 0;

 protected:
  // Succeeds without supplying a clause, which leads the base class to its null check. The using
  // declaration above is needed because this override would otherwise hide the base overload that
  // takes the elements.
  HRESULT OverwriteWhereClause(ElementAdder&) override { return S_OK; }

 private:
  bool _withAdder;
};

class Streamed : public KOSAsyncStreamedRequest {
 public:
  explicit Streamed(KOSAsyncRequest_Type iType) : KOSAsyncStreamedRequest(iType, Params()) {}
  KOSUnicodeString GetRequestName() const override { return KOSUnicodeString("Streamed"); }
  bool HandleSyncRun() override { return false; }
};

class StoppableResult : public KOSIQvxAsyncResult {
 public:
  HRESULT IsCompleted() override { return S_OK; }
  HRESULT CancelAsync() override { return ++stops, S_OK; }
  HRESULT IsSuccess() override { return E_FAIL; }
  int stops = 0;
};

std::string ErrorLog() { return kostest::ReadFile(KOSSysErrorLogPath()); }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& iText, const std::string& iWhat)
{
  int n = 0;
  for (std::size_t at = iText.find(iWhat); at != std::string::npos; at = iText.find(iWhat, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(KOSAsyncRequest, StatusMovesAndAbnormalEnds)
{
  // Walks the end statuses as consecutive integers. Each needs a new request, since one that has
  // ended cannot go back to RUNNING.
  for (int end = KOSAsyncRequest::ENDED_OK; end <= KOSAsyncRequest::SERVER_DISCONNECTED; ++end) {
    Plain request;
    EXPECT_EQ(request.GetRequestExecutionNumber(), -1);
    request.SetRequestStatus(KOSAsyncRequest::PENDING);  // a repeat does nothing
    request.SetRequestStatus(KOSAsyncRequest::RUNNING);
    EXPECT_GT(request.GetRequestExecutionNumber(), 0);
    // Taken after the move to RUNNING, so the text past this length comes from the two end moves
    // alone. The cut relies on the log only growing in between.
    const std::string before = ErrorLog();
    request.SetRequestStatus(static_cast<KOSAsyncRequest::Status>(end));
    request.SetRequestStatus(static_cast<KOSAsyncRequest::Status>(end));
    EXPECT_EQ(request.GetStatus(), end);
    const std::string added = ErrorLog().substr(before.size());
    if (end == KOSAsyncRequest::ENDED_OK) {
      EXPECT_EQ(added, "");
    } else {
      const std::string text = "QVX_REQUEST_ABNORMAL_END: Request Plain-" + std::to_string(request.GetId()) +
                               " terminated with abnormal status : " + std::to_string(end);
      EXPECT_EQ(Count(added, text), 1) << added;
      // The end status was set twice, yet one newline in all shows that the repeat logged nothing
      // and that no other line came with the report.
      EXPECT_EQ(Count(added, "\n"), 1) << added;
    }
  }
}

// Covers a skipped RUNNING, a step back to PENDING and a restart after the end, then a RunSync
// that Plain does not override. Each statement runs in a child process, so the test process itself
// carries on.
TEST(KOSAsyncRequestDeathTest, IllegalMovesStopTheProcess)
{
  EXPECT_DEATH(
      {
        Plain r;
        r.SetRequestStatus(KOSAsyncRequest::ENDED_OK);
      },
      "RUNNING == _status");
  EXPECT_DEATH(
      {
        Plain r;
        r.SetRequestStatus(KOSAsyncRequest::RUNNING);
        r.SetRequestStatus(KOSAsyncRequest::PENDING);
      },
      "iStatus >= RUNNING");
  EXPECT_DEATH(
      {
        Plain r;
        r.SetRequestStatus(KOSAsyncRequest::RUNNING);
        r.SetRequestStatus(KOSAsyncRequest::ENDED_OK);
        r.SetRequestStatus(KOSAsyncRequest::RUNNING);
      },
      "PENDING == _status");
  EXPECT_DEATH(
      {
        Plain r;
        r.RunSync(nullptr);
      },
      "RunSync");
}

TEST(KOSAsyncRequest, DestroyedWhileRunningIsReported)
{
  // The request is destroyed at the end of the inner block, so capturing has to start before that
  // block and be read after it. The process survives: this check reports without stopping.
  testing::internal::CaptureStderr();
  {
    Plain r;
    r.SetRequestStatus(KOSAsyncRequest::RUNNING);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("\"RUNNING != _status\""), std::string::npos);
}

// Padding fills to eight digits and the sign comes on top, so -1 gives "-00000001", nine
// characters. Longer numbers are not cut: 123456789 keeps its nine digits.
TEST(KOSAsyncRequest, ExecutionNumberTexts)
{
  const struct {
    int number;
    bool formatted;
    const char* text;
  } cases[] = {
      {1, true, "00000001"},         {42, true, "00000042"},  {99999998, true, "99999998"},
      {99999999, true, "99999999"},  {123456789, true, "123456789"}, {-1, true, "-00000001"},
      {1, false, "1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KOSAsyncRequest::FormatExecutionNumber(c.number, c.formatted).ConvertToUTF8(), c.text) << c.number;
}

TEST(KOSAsyncRequest, FirstRunGetsOneAndTheTraceFormCountsOn)
{
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosasync_probe"), {"requests"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // The three -1 values were read before each request ran, the 1 is the first request's number
  // afterwards, and the last word is the third request streamed as a pointer.
  EXPECT_EQ(r.out, "-1 -1 -1 1 Background_3\n");
  KOSAsync::Msg m;
  m << static_cast<const KOSAsyncRequest*>(nullptr);
  EXPECT_EQ(KOSUnicodeString(m).ConvertToUTF8(), "Null_KOSAsyncRequest");
}

TEST(KOSAsyncRequest, ResultAndDefaults)
{
  Plain r;
  KOSAsyncTaskContextBase_NG context;
  r.GetResult(context);
  EXPECT_EQ(context._RequestType, KOSAsyncRequest_HTTP);
  EXPECT_EQ(context._AnswerType, KOSAsyncAnswer_Default);
  EXPECT_EQ(context._ErrorText, KOSUnicodeString("result"));
  // Progress is added only once SetNotifyProgress(true) has been called, so the hook's 5 is absent
  // here and appears after the second GetResult.
  EXPECT_EQ(context._NbCompletedChildren, 0);
  r.SetNotifyProgress(true);
  r.GetResult(context);
  EXPECT_EQ(context._NbCompletedChildren, 5);

  // A marker address that is never dereferenced; finding it unchanged shows that the failing call
  // leaves its argument alone.
  KOSAsyncStatistics* statistics = reinterpret_cast<KOSAsyncStatistics*>(0x20);
  EXPECT_EQ(r.GetStatistics(statistics), static_cast<HRESULT>(0x80070490));
  EXPECT_EQ(statistics, reinterpret_cast<KOSAsyncStatistics*>(0x20));
  EXPECT_EQ(r.GetTaskListener(), nullptr);
  EXPECT_TRUE(r.IsTraceCounterIncremented());
  EXPECT_FALSE(r.IsSetRequestNameCalled());
  EXPECT_EQ(r.GetPlatormType(), KOSAsyncPlatform_None);
  EXPECT_EQ(r.GetId(), reinterpret_cast<std::uintptr_t>(&r));
}

TEST(KOSAsyncRequest, KindTexts)
{
  // The position in the table is the numeric value of the kind, so the order matters. Entry 11 is
  // a real kind whose text is also the fallback for values outside the table, such as 15 and -1.
  const char* const expected[] = {"NoRequest",  "VVS",     "WPT",           "PLMQL",      "PDC",
                                  "PDCPush",    "PLMQLPush", "AutoComplete", "ProcedureCall", "HTTP",
                                  "JOVQ",       "TypeUndefined", "WebService", "Background", "UQT"};
  for (int k = 0; k <= 14; ++k)
    EXPECT_EQ(KOSAsyncTaskStatusHelpers::Type2String(static_cast<KOSAsyncRequest_Type>(k)).ConvertToUTF8(),
              expected[k]);
  EXPECT_EQ(KOSAsyncTaskStatusHelpers::Type2String(static_cast<KOSAsyncRequest_Type>(15)).ConvertToUTF8(),
            "TypeUndefined");
  EXPECT_EQ(KOSAsyncTaskStatusHelpers::Type2String(static_cast<KOSAsyncRequest_Type>(-1)).ConvertToUTF8(),
            "TypeUndefined");
}

TEST(KOSAsyncSplittableRequest, ElementsAndDuplicateMode)
{
  Split request(false);
  int three = 3, four = 4;
  EXPECT_EQ(request.AddElements(&three), S_OK);
  EXPECT_EQ(request.AddElements(&four), S_OK);
  EXPECT_EQ(request.added, 7);
  // Two additions, 3 and 4, but one question: the adder is kept after the first call.
  EXPECT_EQ(request.adderAsked, 1);
  EXPECT_TRUE(Split(true).IsFinal());

  EXPECT_EQ(request.GetDuplicateElementsMode(), AsyncBuilderDuplicateElements_Default);
  // Setting the mode already in force answers S_FALSE and does not reach the derived hook, so
  // extCalls rises only on a real change.
  EXPECT_EQ(request.SetDuplicateElements(AsyncBuilderDuplicateElements_Default), S_FALSE);
  EXPECT_EQ(request.extCalls, 0);
  const auto other = static_cast<AsyncBuilderDuplicateElements>(1);
  EXPECT_EQ(request.SetDuplicateElements(other), S_OK);
  EXPECT_EQ(request.GetDuplicateElementsMode(), other);
  EXPECT_EQ(request.SetDuplicateElements(other), S_FALSE);
  EXPECT_EQ(request.extCalls, 1);
}

TEST(KOSAsyncSplittableRequestDeathTest, MissingPiecesStopTheProcess)
{
  int n = 1;
  // The three cases are a final request, which takes no more elements, a hook that succeeded
  // without giving an adder, and a where clause that was never supplied.
  EXPECT_DEATH(Split(true).AddElements(&n), "!_bFinal");
  EXPECT_DEATH(Split(false, false).AddElements(&n), "NULL != _elementsAdder");
  EXPECT_DEATH(Split(false).OverwriteWhereClause(static_cast<void*>(&n)), "NULL != _elementsOverwriteWhereClause");
}

TEST(KOSAsyncStreamedRequest, DefaultsAndHelperPlatform)
{
  Streamed request(KOSAsyncRequest_PDC);
  // Another marker address, but here the failing call must replace it with null, unlike
  // GetStatistics on the base request.
  KOSIPLMTaskMP* task = reinterpret_cast<KOSIPLMTaskMP*>(0x30);
  EXPECT_EQ(request.GetGenericImplementation(task), E_NOTIMPL);
  EXPECT_EQ(task, nullptr);
  KOSUnicodeString query;
  EXPECT_EQ(request.GetStreamedQuery(query), E_NOTIMPL);
  const void* input = nullptr;
  void** output = nullptr;
  EXPECT_EQ(request.GetInput(0, input), E_NOTIMPL);
  EXPECT_EQ(request.GetOutput(0, output), E_NOTIMPL);
  IUnknown* wrapped = nullptr;
  EXPECT_EQ(request.WrapCallBack(nullptr, wrapped), E_NOTIMPL);
  EXPECT_FALSE(request.ForceNoMultiProcess());
  EXPECT_EQ(request.GetWorkablePlatform(), KOSAsyncPlatform_MultiProcess);
  EXPECT_EQ(request.GetAnswerType(), KOSAsyncAnswer_Default);

  // A thread pool is asked for, yet the multi-process platform comes back: the argument does not
  // decide the outcome.
  KOSIAsyncRequestsPlatformStrategy* platform = request.CreatePlatformInstance(KOSAsyncPlatform_ThreadPool);
  ASSERT_NE(platform, nullptr);
  EXPECT_STREQ(platform->GetPlatformName(), "Multi-Processes Platform");
  EXPECT_EQ(platform->IsPlatformWorking(), S_OK);
  EXPECT_EQ(platform->GetWaitMode(), 3u);
  EXPECT_TRUE(platform->HasAvailableExecutionUnits());
  EXPECT_TRUE(platform->IsIdle());
  EXPECT_EQ(platform->ReservedPlatformHook(), S_OK);
  EXPECT_EQ(platform->IsHandled(&request), S_OK);
  for (auto kind : {KOSAsyncRequest_VVS, KOSAsyncRequest_PLMQL, KOSAsyncRequest_PLMQLPush, KOSAsyncRequest_Generic}) {
    Streamed refused(kind);
    EXPECT_EQ(platform->IsHandled(&refused), S_FALSE) << kind;
  }
  EXPECT_EQ(platform->ExecuteRequest(&request, nullptr), E_FAIL);

  // Stop goes to the pending result, which the request owns.
  EXPECT_EQ(platform->StopRequest(&request), E_FAIL);
  auto* result = new StoppableResult;
  request.GetAsyncResultAsPtrRef() = result;
  EXPECT_EQ(&request.GetAsyncResultAsRef(), result);
  EXPECT_EQ(platform->StopRequest(&request), S_OK);
  EXPECT_EQ(result->stops, 1);
  // The platform belongs to the caller and is deleted here; the result is not, because the request
  // owns it.
  delete platform;
}

TEST(KOSAsyncStreamedRequestDeathTest, MissingResultStopsTheProcess)
{
  EXPECT_DEATH(Streamed(KOSAsyncRequest_PDC).GetAsyncResultAsRef(), "NULL != _asyncResult");
}
