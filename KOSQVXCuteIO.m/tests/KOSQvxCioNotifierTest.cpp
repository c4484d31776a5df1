// Notifiers: the dispatch of one bit to one handler, the asynchronous
// adapter's per-stream variables and fatal handlers, the stream-transfer
// callback and the save completion notifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSComponentRegistry.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSIQvxCioCallBack.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOSaveAsyncCallBackNotifier.h"

namespace {

using Ctx = KOSPlxSR<KOSQvxCioUrlUsageCtx>;

// The contexts differ only in path and WS, so a test can vary the URL and the WS separately.
Ctx Loading(const char* iPath, int iWS) { return Ctx(new KOSQvxCioUrlUsageLoadingCtx(KOSVVSUrl("V", "K", iPath), iWS, "LT")); }

// An invented address that points to no object. The recorder only compares it, which shows whether
// the pointer arrived unchanged.
const KOSQvxCuteIOTransaction* const kTransaction = reinterpret_cast<const KOSQvxCuteIOTransaction*>(0x10);

// Records every handler it reaches.
class RecordingNotifier : public KOSQvxCioNotifier {
 public:
  std::vector<std::string> seen;

 protected:
  void Note(const char* iName, const KOSQvxCioUrlUsageCtx*) { seen.push_back(iName); }
  // The code is glued to the name, so E_CachedInU with -5 is recorded as "E_CachedInU-5" and a
  // lost or altered code breaks the comparison.
  void Err(const char* iName, const KOSQvxCioUrlUsageCtx*, int iCode) { seen.push_back(iName + std::to_string(iCode)); }
  // A wrong pointer adds "?" to the recorded name, so the comparison with the expected names
  // fails.
  void Trans(const char* iName, const KOSQvxCuteIOTransaction* iT)
  {
    seen.push_back(std::string(iName) + (iT == kTransaction ? "" : "?"));
  }
  void S_CachedInSL(const KOSQvxCioUrlUsageCtx* c) override { Note("S_CachedInSL", c); }
  void S_CachedInXM(const KOSQvxCioUrlUsageCtx* c) override { Note("S_CachedInXM", c); }
  void S_CachedInU(const KOSQvxCioUrlUsageCtx* c) override { Note("S_CachedInU", c); }
  void S_CachedInPC(const KOSQvxCioUrlUsageCtx* c) override { Note("S_CachedInPC", c); }
  void S_CachedConnectionCreated(const KOSQvxCioUrlUsageCtx* c) override { Note("S_CachedConnectionCreated", c); }
  void S_SentToDestination(const KOSQvxCioUrlUsageCtx* c) override { Note("S_SentToDestination", c); }
  void S_CachedConnectionClosed(const KOSQvxCioUrlUsageCtx* c) override { Note("S_CachedConnectionClosed", c); }
  void E_CachedInSL(const KOSQvxCioUrlUsageCtx* c, int e) override { Err("E_CachedInSL", c, e); }
  void E_CachedInXM(const KOSQvxCioUrlUsageCtx* c, int e) override { Err("E_CachedInXM", c, e); }
  void E_CachedInU(const KOSQvxCioUrlUsageCtx* c, int e) override { Err("E_CachedInU", c, e); }
  void E_CachedInPC(const KOSQvxCioUrlUsageCtx* c, int e) override { Err("E_CachedInPC", c, e); }
  void E_CachedConnectionCreated(const KOSQvxCioUrlUsageCtx* c, int e) override
  {
    Err("E_CachedConnectionCreated", c, e);
  }
  void E_SentToDestination(const KOSQvxCioUrlUsageCtx* c, int e) override { Err("E_SentToDestination", c, e); }
  void E_CachedConnectionClosed(const KOSQvxCioUrlUsageCtx* c, int e) override { Err("E_CachedConnectionClosed", c, e); }
  void TransCreation(const KOSQvxCuteIOTransaction* t) override { Trans("TransCreation", t); }
  void TransPreparation(const KOSQvxCuteIOTransaction* t) override { Trans("TransPreparation", t); }
  void TransExecution(const KOSQvxCuteIOTransaction* t) override { Trans("TransExecution", t); }
  void TransCommitment(const KOSQvxCuteIOTransaction* t) override { Trans("TransCommitment", t); }
  void TransAbort(const KOSQvxCuteIOTransaction* t) override { Trans("TransAbort", t); }
  void TransClosure(const KOSQvxCuteIOTransaction* t) override { Trans("TransClosure", t); }
};

// An asynchronous adapter that takes over the three handlers, and nothing else.
class AsyncWatcher : public KOSQvxAsyncCioNotifierAdapter {
 public:
  std::vector<std::string> seen;

 private:
  void TransCommitment(const KOSQvxCuteIOTransaction*) override { seen.push_back("commit"); }
  void TransAbort(const KOSQvxCuteIOTransaction*) override { seen.push_back("abort"); }
  void TransClosure(const KOSQvxCuteIOTransaction*) override { seen.push_back("close"); }
};

// An asynchronous adapter that overrides none of them.
class CarelessWatcher : public KOSQvxAsyncCioNotifierAdapter {};

// What every sender does: ask the mode, send one bit.
void SendTransaction(KOSIQvxCioNotifier& iNotifier, KOSIQvxCioNotifier::KOSQvxCioTransactionNotifications iBit)
{
  // With a mode of 56 (8 + 16 + 32), bit 8 passes and bit 4 gives 0, so the notifier is not called
  // at all.
  if (iNotifier.GetTransactionNotificationMode() & iBit) iNotifier.TransactionChangeState(kTransaction, iBit);
}

// An already finished result whose success code the test chooses; that code is the only part that
// varies.
class Result : public KOSIQvxAsyncResult {
 public:
  explicit Result(HRESULT iSuccess) : _success(iSuccess) {}
  HRESULT IsCompleted() override { return S_OK; }
  HRESULT CancelAsync() override { return S_OK; }
  HRESULT IsSuccess() override { return _success; }

 private:
  HRESULT _success;
};

}  // namespace

// Calls the dispatch functions directly, without asking for the mode, so the handlers are reached
// although this notifier's modes are 0. A value that is not exactly one known bit must reach no
// handler: 3 is bits 1 and 2 together, and 128 lies above the last context bit.
TEST(KOSQvxCioNotifier, EachBitReachesItsOwnHandler)
{
  using N = KOSIQvxCioNotifier;
  const Ctx ctx = Loading("/a", 0);
  const struct {
    int bit;
    const char* success;  // the handler's name without its prefix, or null for none
  } contextRows[] = {
      {1, "CachedInSL"},   {2, "CachedInXM"},
      {4, "CachedInU"},    {8, "CachedInPC"},
      {16, "CachedConnectionCreated"}, {32, "SentToDestination"},
      {64, "CachedConnectionClosed"},  {3, nullptr},
      {0, nullptr},        {128, nullptr},
  };
  for (const auto& row : contextRows) {
    SCOPED_TRACE(row.bit);
    // A new notifier for each row keeps the record to that row's calls. It is reference counted,
    // hence Release and not delete.
    auto* notifier = new RecordingNotifier;
    notifier->CtxSuccessful(ctx.get(), static_cast<N::KOSQvxCioContextNotifications>(row.bit));
    notifier->CtxError(ctx.get(), static_cast<N::KOSQvxCioContextNotifications>(row.bit), -5);
    std::vector<std::string> expected;
    // Success is sent before the error, so row 4 expects S_CachedInU and then E_CachedInU-5.
    if (row.success) expected = {std::string("S_") + row.success, std::string("E_") + row.success + "-5"};
    EXPECT_EQ(expected, notifier->seen);
    notifier->Release();
  }
  // Transaction bits are numbered separately from context bits: 8 means TransCommitment here but
  // CachedInPC above.
  const struct {
    int bit;
    const char* handler;
  } transactionRows[] = {
      {1, "TransCreation"}, {2, "TransPreparation"}, {4, "TransExecution"}, {8, "TransCommitment"},
      {16, "TransAbort"},   {32, "TransClosure"},    {3, nullptr},          {64, nullptr},
  };
  for (const auto& row : transactionRows) {
    SCOPED_TRACE(row.bit);
    auto* notifier = new RecordingNotifier;
    notifier->TransactionChangeState(kTransaction, static_cast<N::KOSQvxCioTransactionNotifications>(row.bit));
    EXPECT_EQ(row.handler ? std::vector<std::string>{row.handler} : std::vector<std::string>{}, notifier->seen);
    notifier->Release();
  }
}

// The mode is a request to the sender, not a filter in the notifier, so the test goes through
// SendTransaction, which checks it first.
TEST(KOSQvxCioNotifier, ModesSayWhatSendersSend)
{
  auto* plain = new RecordingNotifier;
  EXPECT_EQ(0, plain->GetContextNotificationMode());
  EXPECT_EQ(0, plain->GetTransactionNotificationMode());
  // The recorder overrides both handlers, so an event sent in spite of the mode would show up in
  // its list.
  for (auto bit : {KOSIQvxCioNotifier::TransCommitment, KOSIQvxCioNotifier::TransAbort}) SendTransaction(*plain, bit);
  EXPECT_TRUE(plain->seen.empty()) << "a mode of 0 asks for nothing";
  plain->Release();

  auto* watcher = new AsyncWatcher;
  EXPECT_EQ(0, watcher->GetContextNotificationMode());
  EXPECT_EQ(56, watcher->GetTransactionNotificationMode());
  // Tries the six bits from 1 to 32. The mask 56 stops 1, 2 and 4, and the other three arrive in
  // ascending order, which fixes the order of the expected names.
  for (int bit = 1; bit <= 32; bit <<= 1)
    SendTransaction(*watcher, static_cast<KOSIQvxCioNotifier::KOSQvxCioTransactionNotifications>(bit));
  EXPECT_EQ((std::vector<std::string>{"commit", "abort", "close"}), watcher->seen)
      << "the three events arrive without the watcher setting a mode";
  watcher->Release();
}

// Variables are keyed by the URL alone: first and second differ in WS but share one slot, while
// other has the same WS as first and finds nothing. The return codes tell a new entry (S_OK) from
// a replaced one (S_FALSE).
TEST(KOSQvxAsyncCioNotifierAdapter, OneVariablePerUrlWhateverTheWS)
{
  auto* watcher = new AsyncWatcher;
  const Ctx first = Loading("/s", 1), second = Loading("/s", 2), other = Loading("/t", 1);
  // Only the addresses of these two matter; their values are never read.
  int a = 0, b = 0;
  EXPECT_EQ(S_OK, watcher->PutVoidPtr(*first, &a));
  EXPECT_EQ(S_FALSE, watcher->PutVoidPtr(*second, &b)) << "the same URL: replaced";
  void* got = nullptr;
  EXPECT_EQ(S_OK, watcher->GetVoidPtr(*first, got));
  EXPECT_EQ(&b, got);
  EXPECT_EQ(E_FAIL, watcher->GetVoidPtr(*other, got));

  // Any reference-counted object would serve as the stored handle. It is put through second and
  // read through first, so this map too ignores the WS.
  auto* handle = new KOSQvxCioNotifierAdapter;
  EXPECT_EQ(S_OK, watcher->PutBaseUnknownVar(*second, KOSBaseUnknown_var(handle)));
  KOSBaseUnknown_var back;
  EXPECT_EQ(S_OK, watcher->GetBaseUnknownVar(*first, back));
  EXPECT_EQ(handle, back.get());
  back.Reset();

  // Copied before the removals below, so that entries taken out of the watcher must still be found
  // in the copy.
  auto* copy = new AsyncWatcher(*watcher);
  EXPECT_EQ(S_OK, watcher->RemoveVoidPtr(*first, got));
  EXPECT_EQ(&b, got) << "gives the pointer, then removes it";
  // The entry is already gone through first, so removal by the other context finds nothing and
  // sets the output to null.
  EXPECT_EQ(S_FALSE, watcher->RemoveVoidPtr(*second, got));
  EXPECT_EQ(nullptr, got);
  // Still present after the raw pointer was removed: the two kinds of variable are stored apart.
  EXPECT_EQ(S_OK, watcher->RemoveBaseUnknownVar(*first));
  EXPECT_EQ(E_FAIL, watcher->GetBaseUnknownVar(*second, back));
  EXPECT_EQ(S_OK, copy->GetVoidPtr(*second, got)) << "a copy keeps its own maps";
  EXPECT_EQ(&b, got);
  EXPECT_EQ(S_OK, copy->GetBaseUnknownVar(*second, back));
  EXPECT_EQ(handle, back.get());
  back.Reset();
  copy->Release();
  watcher->Release();
}

using KOSQvxAsyncCioNotifierAdapterDeathTest = ::testing::Test;

// The default handlers for commit, abort and close are fatal, so an adapter that gets these events
// must override them. GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(KOSQvxAsyncCioNotifierAdapterDeathTest, HandlersLeftAsTheyAreEndTheProcess)
{
  for (auto bit : {KOSIQvxCioNotifier::TransCommitment, KOSIQvxCioNotifier::TransAbort,
                   KOSIQvxCioNotifier::TransClosure}) {
    SCOPED_TRACE(bit);
    // The block runs in a child process, so the fatal check ends only that child and the loop can
    // go on to the next bit.
    EXPECT_DEATH(
        {
          auto* careless = new CarelessWatcher;
          SendTransaction(*careless, bit);
        },
        "Fatal check failed: \"0\"");
  }
  // This part runs in the test process itself. TransPreparation is bit 2, and 2 & 56 is 0, so no
  // handler is reached.
  auto* careless = new CarelessWatcher;
  SendTransaction(*careless, KOSIQvxCioNotifier::TransPreparation);  // not asked for: nothing happens
  careless->Release();
}

TEST(KOSQvxCioCallBackAdapter, WritesItsTwoWords)
{
  KOSIQvxCioCallBack_var callback;
  ASSERT_EQ(S_OK, KOSInstantiateComponent("KOSQvxCioCallBackAdapter", IID_KOSIQvxCioCallBack, callback.ReceiveVoid()));
  // Capturing has to begin before the two calls, or their text would go to the real output.
  testing::internal::CaptureStdout();
  callback->OperationSuccessful(1, nullptr);
  callback->OperationError(2, nullptr, -1);
  // Pushes out text that may still sit in the stdio buffer before the captured output is read.
  std::fflush(stdout);
  // The spelling "sucess" is what the adapter prints, and the comparison is exact.
  EXPECT_EQ("sucess\nerror\n", testing::internal::GetCapturedStdout());

  KOSIQvxCioNotifier_var notifier;
  ASSERT_EQ(S_OK, KOSInstantiateComponent("KOSQvxCioNotifierAdapter", IID_KOSIQvxCioNotifier, notifier.ReceiveVoid()));
  EXPECT_EQ(0, notifier->GetContextNotificationMode());
  EXPECT_EQ(0, notifier->GetTransactionNotificationMode());
}

TEST(KOSQvxPowerIOSaveAsyncCallBackNotifier, ImplementsNothing)
{
  auto* notifier = new KOSQvxPowerIOSaveAsyncCallBackNotifier;
  auto* result = new Result(S_OK);
  // Its content does not matter; it only selects the other TransactionIsCompleted overload.
  KOSQvxVVSAsyncCallBackNotifierResult any;
  EXPECT_EQ(E_NOTIMPL, notifier->UpdateProgressBar(1, 2, 3));
  EXPECT_EQ(E_NOTIMPL, notifier->UpdateProgressBar(1, 2));
  EXPECT_EQ(E_NOTIMPL, notifier->TransactionIsCompleted(any));
  EXPECT_EQ(E_NOTIMPL, notifier->TransactionIsCompleted(*result));
  EXPECT_EQ(E_NOTIMPL, notifier->PushErrorMsg("lost"));
  result->Release();
  notifier->Release();
}

// Follows one notifier from its untouched state through messages to completion, once for each
// outcome. S_FALSE is 1 and not negative, so the cancelled row counts as succeeded.
TEST(KOSQvxPowerIOSaveAsyncCallBackNotifierLoop, CompletesOnceWithItsResult)
{
  const struct {
    const char* name;
    HRESULT success;
    bool succeeded;
  } rows[] = {{"failed", E_FAIL, false}, {"succeeded", S_OK, true}, {"cancelled", S_FALSE, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto* loop = new KOSQvxPowerIOSaveAsyncCallBackNotifierLoop;
    // Before completion IsSucceeded is false as well, so a caller must look at IsCompleted to tell
    // a pending save from a failed one.
    EXPECT_FALSE(loop->IsCompleted());
    EXPECT_FALSE(loop->IsSucceeded());
    // Starting from 9 shows that the zeros below were really written by the call.
    unsigned long long first = 9, second = 9;
    EXPECT_EQ(S_OK, loop->GetUpdatedProcessBar(first, second));
    EXPECT_EQ(0u, first);
    EXPECT_EQ(0u, second);
    KOSListValKOSUnicodeString messages;
    EXPECT_EQ(S_OK, loop->GetErrorMsg(messages));
    EXPECT_EQ(0, messages.Size());
    EXPECT_EQ(S_OK, loop->UpdateProgressBar(3, 4));
    EXPECT_EQ(E_NOTIMPL, loop->UpdateProgressBar(3, 4, 5));
    KOSQvxVVSAsyncCallBackNotifierResult any;
    // This overload is refused and must not mark the save as completed; the one taking an
    // asynchronous result does that.
    EXPECT_EQ(E_NOTIMPL, loop->TransactionIsCompleted(any));
    EXPECT_EQ(S_OK, loop->PushErrorMsg("one"));
    EXPECT_EQ(S_OK, loop->PushErrorMsg("two"));

    auto* result = new Result(row.success);
    EXPECT_EQ(S_OK, loop->TransactionIsCompleted(*result));
    EXPECT_TRUE(loop->IsCompleted());
    EXPECT_EQ(row.succeeded, loop->IsSucceeded());
    EXPECT_EQ(S_OK, loop->GetErrorMsg(messages));
    // An assertion and not an expectation, because the next line indexes the list.
    ASSERT_EQ(2, messages.Size());
    EXPECT_EQ(KOSUnicodeString("one"), messages[0]);
    result->Release();
    loop->Release();
  }
}
