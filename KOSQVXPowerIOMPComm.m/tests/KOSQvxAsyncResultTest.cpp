// Results of helper transactions and the synchronous wait, without a
// manager (asynchronous tasks are not authorised in this process).

#include <gtest/gtest.h>

#include <string>

#include "KOSEnv.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// Records the calls in order in one string, so a single comparison checks which calls came, how
// often and in what order. Only the flush can be made to fail; abort and end succeed.
class Contexts : public KOSQvxStreamContextEnd {
 public:
  explicit Contexts(HRESULT iFlush) : _flush(iFlush) {}
  // The comma operator appends the name first and then yields the code after it, so a failing
  // flush is recorded too.
  HRESULT FlushToPersistentCache(const KOSUuid&) override { return calls += "flush ", _flush; }
  HRESULT AbortStreamMgtContext(const KOSUuid&) override { return calls += "abort ", S_OK; }
  HRESULT EndStreamMgtContext(const KOSUuid&) override { return calls += "end ", S_OK; }
  std::string calls;

 private:
  HRESULT _flush;
};

TEST(KOSQvxAsyncResult, SuccessCancelAndErrorText)
{
  // Three results for the three endings: finished well, finished badly and canceled. Before an
  // ending IsSuccess also answers E_FAIL, so it means failure only once IsCompleted is S_OK.
  auto* finishedOk = new KOSQvxPLMQLAsyncResult(3);
  auto* finishedKo = new KOSQvxPLMQLAsyncResult(4);
  auto* canceled = new KOSQvxPLMQLAsyncResult(5);
  EXPECT_EQ(finishedOk->IsCompleted(), E_FAIL);
  EXPECT_EQ(finishedOk->IsSuccess(), E_FAIL);
  EXPECT_EQ(finishedOk->FinishTransaction(true), S_OK);
  EXPECT_EQ(finishedKo->FinishTransaction(false), S_OK);
  EXPECT_EQ(canceled->CancelAsync(), E_FAIL) << "no manager: canceled all the same";
  EXPECT_EQ(canceled->CancelAsync(), S_FALSE) << "once";
  const struct Row {
    KOSIQvxAsyncResult* result;
    // Compare the exact code: a canceled result gives S_FALSE, which SUCCEEDED() would accept just
    // like S_OK.
    HRESULT success;
  } rows[] = {{finishedOk, S_OK}, {finishedKo, E_FAIL}, {canceled, S_FALSE}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.result->IsCompleted(), S_OK);
    EXPECT_EQ(row.result->IsSuccess(), row.success) << row.result->GetTransactionId();
  }
  // A late cancel is refused and must not turn the recorded success into a cancellation.
  EXPECT_EQ(finishedOk->CancelAsync(), S_FALSE) << "already completed";
  EXPECT_EQ(finishedOk->IsSuccess(), S_OK);

  // With no message set, GetErrorMsg fails and leaves the caller's string as it was.
  KOSUnicodeString text("kept");
  EXPECT_EQ(finishedKo->GetErrorMsg(text), E_FAIL);
  EXPECT_EQ(text.ConvertToUTF8(), "kept");
  // A key known to the catalog comes back as the catalog's text, while the accented sentence
  // below, which is no key, comes back unchanged.
  EXPECT_EQ(finishedKo->SetErrorMsg(KOSUnicodeString(kQvxDeathNormalEnd)), S_OK);
  EXPECT_EQ(finishedKo->GetErrorMsg(text), S_OK);
  EXPECT_FALSE(text.IsEmpty());
  EXPECT_NE(text.ConvertToUTF8(), kQvxDeathNormalEnd) << "the catalog's text";
  EXPECT_EQ(finishedKo->SetErrorMsg(KOSUnicodeString("Disque plein : écriture refusée")), S_OK);
  EXPECT_EQ(finishedKo->GetErrorMsg(text), S_OK);
  EXPECT_EQ(text.ConvertToUTF8(), "Disque plein : écriture refusée") << "a text the catalog does not know";
  for (const Row& row : rows) row.result->Release();
}

TEST(KOSQvxAsyncResult, AStreamTransferEndsItsContextWhateverTheFlushSays)
{
  // With no stream contexts installed the transaction cannot be ended, so the result refuses to
  // finish and stays incomplete.
  auto* orphan = new KOSQvxVVSAsyncResult(KOSUuid(), 1);
  EXPECT_EQ(orphan->FinishTransaction(true), E_FAIL) << "no stream-transactions manager";
  EXPECT_EQ(orphan->IsCompleted(), E_FAIL);
  orphan->Release();
  const struct Row {
    bool ok;
    HRESULT flush;
    // The two codes differ when the flush fails: FinishTransaction hands back the flush's own
    // E_ACCESSDENIED, while IsSuccess says only E_FAIL. The context is ended in that case too.
    HRESULT code, success;
    const char* calls;
  } rows[] = {
      {true, S_OK, S_OK, S_OK, "flush end "},
      {true, E_ACCESSDENIED, E_ACCESSDENIED, E_FAIL, "flush end "},
      {false, S_OK, S_OK, E_FAIL, "abort end "},
  };
  for (const Row& row : rows) {
    Contexts contexts(row.flush);
    // The static pointer refers to a local of this pass, so it is reset before the local goes out
    // of scope.
    KOSQvxVVSAsyncResult::SetStreamContexts(&contexts);
    auto* result = new KOSQvxVVSAsyncResult(KOSUuid(), 2);
    EXPECT_EQ(result->FinishTransaction(row.ok), row.code);
    EXPECT_EQ(result->IsCompleted(), S_OK);
    EXPECT_EQ(result->IsSuccess(), row.success);
    EXPECT_EQ(contexts.calls, row.calls);
    result->Release();
    KOSQvxVVSAsyncResult::SetStreamContexts(nullptr);
  }
}

// Posted work that calls the wait from inside it.
class Reenter : public KOSQvxCommandAsyncBase {
 public:
  // Starts as S_OK so that the E_FAIL expected later also proves that the handler ran.
  HRESULT inner = S_OK;

 protected:
  void Handler(void*, int) override { inner = KOSIQvxAsyncResult::CompleteSynchronously(); }
};

TEST(KOSQvxAsyncResult, CompleteSynchronously)
{
  // The variable is set before the constants are deleted and fetched again, so that the new
  // instance is created with the short time-out in place.
  KOSPutEnv("QVX_TIME_OUT=500");
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0) << "no helper";

  // The log's size beforehand limits the search to what this call appends.
  const std::size_t logged = kostest::ReadFile(KOSSysErrorLogPath()).size();
  platform->SetIsDuringHandler(1);
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), E_FAIL) << "inside a handler";
  // Left at 1, the flag would make the waits below fail as well.
  platform->SetIsDuringHandler(0);
  EXPECT_NE(kostest::ReadFile(KOSSysErrorLogPath()).substr(logged).find("QVS_AsyncIsDuringHandler: _isDuringHandler is used here!"),
            std::string::npos);

  // Helpers being torn down do not hold it; a busy one that never ends
  // holds it one time-out, during which the queue is read.
  for (const State state : {State::State_KillNoRespawn, State::State_HasBeenCanceled, State::State_Treating}) {
    int id = 0;
    ASSERT_EQ(platform->CreateProcess(id), S_OK);
    KOSQvxAsyncProcessImplZOLTA* helper = platform->GetTask(id);
    ASSERT_EQ(helper->IPCOpenBus(), S_OK);
    helper->SetOperationState(state);
    // Gives back the reference from GetTask; the platform still has the helper for the wait below.
    helper->Release();
  }
  auto* reenter = new Reenter;
  // Posting only queues the work. It runs when the wait below reads the queue, so its own call to
  // CompleteSynchronously happens inside the outer one.
  ASSERT_EQ(reenter->PostDataMessage(nullptr, -1), S_OK);
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0) << "returned with a hung helper";
  EXPECT_EQ(reenter->inner, E_FAIL) << "no re-entry";
  reenter->Release();
  // The refused inner call must not leave the wait blocked for later callers.
  EXPECT_EQ(KOSIQvxAsyncResult::CompleteSynchronously(), 0) << "fine again";
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  KOSPutEnv("QVX_TIME_OUT=");
}

}  // namespace
