/*
 * Tests how a task context is copied, how a completion callback is reached through its interface,
 * and when the environment switches are read. The context tests share Filled, which sets the
 * fields, and ExpectSameTask, which compares those that both ways of copying carry over. Copy
 * construction and Copy differ in the remaining fields and in whom they lock, so each has its own
 * test. The switches are tested in child processes, because a process keeps the values it read
 * first.
 */
#include <gtest/gtest.h>

#include "KOSAsyncEnv.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSTestProbe.h"

namespace {

// Counts clones and deletions, so a test sees each made and freed once.
struct CountingExtension : KOSAsyncTaskContextExtension {
  // Shared by the tests of the process: live is checked as an absolute number, so each test has to
  // leave no extension behind, while clones is compared with an earlier reading.
  static inline int live = 0;
  static inline int clones = 0;
  explicit CountingExtension(int iValue) : value(iValue) { ++live; }
  ~CountingExtension() override { --live; }
  KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG& iOwner) const override
  {
    ++clones;
    // Noted on the extension being cloned, not on the clone, so a test can ask the source which
    // context the clone was made for. Clone is const, hence the mutable field.
    owner = &iOwner;
    return new CountingExtension(value);
  }
  int value;
  mutable KOSAsyncTaskContextBase_NG* owner = nullptr;
};

// Gives the fields values that mostly differ from those the Defaults test expects, so that a field
// left out of a copy shows up. The result must still be unlocked, as one test copies it again and
// another expects the lock to be off.
KOSAsyncTaskContextBase_NG Filled()
{
  KOSAsyncTaskContextBase_NG c;
  c._TaskLabel = "label";
  c._IsPhysicalTask = false;
  c._HasParent = true;
  c._TaskId = KOSUuid();
  c._ParentTaskId = KOSUuid();
  c._RequestType = KOSAsyncRequest_Background;
  c._AnswerType = KOSAsyncAnswer_Default;
  c._TaskStatus = S_TASK_OK;
  c._ErrorText = "cancelled";
  c._NbCompletedChildren = 2;
  c._NbRemainingChildren = 3;
  c._IsTasksBuilder = true;
  c._TaskIds.Append(KOSUuid());
  c._BuiltTaskIds.Append(KOSUuid());
  c._AllBuiltTasksCompleted = true;
  c._HasOwner = true;
  c._OwnerId = KOSUuid();
  // A made-up address, good only for comparing pointers; it must not be dereferenced.
  c._Statistics = reinterpret_cast<KOSAsyncStatistics*>(0x10);
  return c;
}

// Leaves out _ErrorText, _AnswerType and _CtxExtension: copy construction takes them over but Copy
// keeps the target's own, so each test checks them itself.
void ExpectSameTask(const KOSAsyncTaskContextBase_NG& a, const KOSAsyncTaskContextBase_NG& b)
{
  EXPECT_EQ(a._TaskLabel, b._TaskLabel);
  EXPECT_EQ(a._IsPhysicalTask, b._IsPhysicalTask);
  EXPECT_EQ(a._HasParent, b._HasParent);
  EXPECT_EQ(a._TaskId, b._TaskId);
  EXPECT_EQ(a._ParentTaskId, b._ParentTaskId);
  EXPECT_EQ(a._RequestType, b._RequestType);
  EXPECT_EQ(a._TaskStatus, b._TaskStatus);
  EXPECT_EQ(a._NbCompletedChildren, b._NbCompletedChildren);
  EXPECT_EQ(a._NbRemainingChildren, b._NbRemainingChildren);
  EXPECT_EQ(a._IsTasksBuilder, b._IsTasksBuilder);
  EXPECT_EQ(a._TaskIds, b._TaskIds);
  EXPECT_EQ(a._BuiltTaskIds, b._BuiltTaskIds);
  EXPECT_EQ(a._AllBuiltTasksCompleted, b._AllBuiltTasksCompleted);
  EXPECT_EQ(a._HasOwner, b._HasOwner);
  EXPECT_EQ(a._OwnerId, b._OwnerId);
  EXPECT_EQ(a._Statistics, b._Statistics);
}

}  // namespace

TEST(KOSAsyncTaskContext, Defaults)
{
  const KOSAsyncTaskContextBase_NG c;
  EXPECT_TRUE(c._TaskLabel.IsEmpty());
  EXPECT_TRUE(c._IsPhysicalTask);
  EXPECT_FALSE(c._HasParent);
  EXPECT_TRUE(c._TaskId.IsNull());
  EXPECT_TRUE(c._ParentTaskId.IsNull());
  EXPECT_EQ(c._RequestType, KOSAsyncRequest_NoRequest);
  EXPECT_EQ(c._AnswerType, KOSAsyncAnswer_Unset);
  // A context starts as a system error, so one whose status was not set does not read as a
  // success.
  EXPECT_EQ(c._TaskStatus, E_TASK_SYST_ERROR);
  EXPECT_TRUE(c._ErrorText.IsEmpty());
  EXPECT_FALSE(c.IsExtended());
  EXPECT_EQ(c._NbCompletedChildren + c._NbRemainingChildren, 0);
  EXPECT_FALSE(c._IsTasksBuilder || c._AllBuiltTasksCompleted || c._HasOwner);
  EXPECT_TRUE(c._TaskIds.IsEmpty() && c._BuiltTaskIds.IsEmpty());
  EXPECT_TRUE(c._OwnerId.IsNull());
  EXPECT_EQ(c._Statistics, nullptr);
  EXPECT_FALSE(c.IsCopyLocked());
}

TEST(KOSAsyncTaskContext, CopyTakesEverythingAndLocksBoth)
{
  KOSAsyncTaskContextBase_NG source = Filled();
  source._CtxExtension = new CountingExtension(7);
  const int clonesBefore = CountingExtension::clones;
  {
    const KOSAsyncTaskContextBase_NG copy(source);
    ExpectSameTask(copy, source);
    // A deferred callback sees what an immediate one sees.
    EXPECT_EQ(copy._ErrorText, source._ErrorText);
    EXPECT_EQ(copy._AnswerType, source._AnswerType);
    EXPECT_TRUE(copy.IsCopyLocked());
    EXPECT_TRUE(source.IsCopyLocked());
    ASSERT_TRUE(copy.IsExtended());
    // The copy must hold its own clone: with a shared pointer, both contexts would delete the same
    // extension.
    EXPECT_NE(copy._CtxExtension, source._CtxExtension);
    EXPECT_EQ(static_cast<CountingExtension*>(copy._CtxExtension)->value, 7);
    EXPECT_EQ(static_cast<CountingExtension*>(source._CtxExtension)->owner, &copy);
    EXPECT_EQ(CountingExtension::clones, clonesBefore + 1);
    EXPECT_EQ(CountingExtension::live, 2);
  }
  // The copy has deleted its clone on leaving the block; the one still alive belongs to the
  // source.
  EXPECT_EQ(CountingExtension::live, 1);
}

TEST(KOSAsyncTaskContextDeathTest, SecondCopyStopsTheProcess)
{
  KOSAsyncTaskContextBase_NG source;
  const KOSAsyncTaskContextBase_NG first(source);
  // The statement runs in a child process, so the abort does not end the test run; the second
  // argument is matched against what the child prints to stderr.
  EXPECT_DEATH({ const KOSAsyncTaskContextBase_NG second(source); }, "TRUE == iAsyncTaskContext._CopyAuthorized");
  source.LockCopy();
  // Nothing has been copied from first, yet it refuses: being a copy is enough to lock it.
  EXPECT_DEATH({ const KOSAsyncTaskContextBase_NG copy(first); }, "TRUE == iAsyncTaskContext._CopyAuthorized");
}

// Unlike copy construction, Copy leaves the target's error text, answer type and extension alone
// and locks the target only.
TEST(KOSAsyncTaskContext, CopyOperationKeepsItsOwnResult)
{
  const KOSAsyncTaskContextBase_NG source = Filled();
  KOSAsyncTaskContextBase_NG target;
  target._ErrorText = "mine";
  target._CtxExtension = new CountingExtension(1);
  KOSAsyncTaskContextExtension* const extension = target._CtxExtension;
  target.Copy(source);
  ExpectSameTask(target, source);
  EXPECT_EQ(target._ErrorText, KOSUnicodeString("mine"));
  // The source holds KOSAsyncAnswer_Default, so the target's initial value shows that the field
  // was not copied.
  EXPECT_EQ(target._AnswerType, KOSAsyncAnswer_Unset);
  EXPECT_EQ(target._CtxExtension, extension);
  EXPECT_TRUE(target.IsCopyLocked());
  EXPECT_FALSE(source.IsCopyLocked());
}

TEST(KOSAsyncCompletionCallBack, RegisteredInterfaceAndNoOpDefault)
{
  struct Counting : KOSAsyncTaskCompletionCallBackBase_NG {
    int completed = 0;
    HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return ++completed, S_OK; }
  };
  auto* callBack = new Counting;
  KOSIAsyncTaskCompletionCallBackBase* itf = nullptr;
  ASSERT_EQ(callBack->QueryInterface(IID_KOSIAsyncTaskCompletionCallBackBase, reinterpret_cast<void**>(&itf)), S_OK);
  ASSERT_EQ(itf, static_cast<KOSIAsyncTaskCompletionCallBackBase*>(callBack));
  KOSAsyncTaskContextBase_NG context;
  // Counting does not override this one, so the base class answers, and the count checked below
  // stays at 1 after both calls.
  EXPECT_EQ(itf->OnTaskProgressed(context), S_OK);
  EXPECT_EQ(itf->OnTaskCompleted(context), S_OK);
  EXPECT_EQ(callBack->completed, 1);
  EXPECT_EQ(callBack->IsAKindOf("KOSAsyncTaskCompletionCallBackBase_NG"), 1);
  // One release for the reference QueryInterface handed out and one for the object made with new.
  // The count is read before them, as the last release may free the object.
  itf->Release();
  callBack->Release();
}

TEST(KOSAsyncEnv, SwitchesReadOncePerProcess)
{
  const std::string probe = kostest::ProgramBeside("kosasync_probe");
  const auto unset = std::optional<std::string>();
  // Each row runs the probe afresh. The values 1, yes, x and y all turn their switch on, so the
  // text need not be a number or a known word.
  const struct {
    std::optional<std::string> full, sync;
    const char* out;
  } cases[] = {
      {unset, unset, "full=0 sync=0 third=0\n"},
      {"1", unset, "full=1 sync=0 third=0\n"},
      {unset, "yes", "full=0 sync=1 third=0\n"},
      {"x", "y", "full=1 sync=1 third=0\n"},
      {"", unset, "full=1 sync=0 third=0\n"},
  };
  for (const auto& c : cases) {
    const auto r = kostest::RunProbe(probe, {"env"}, {{"QVX_FULL_ASYNC_FOR_UQT", c.full}, {"QVX_ASYNC_SYNC", c.sync}});
    EXPECT_EQ(r.out, c.out) << r.Describe();
  }
  // A change after the first read is not seen.
  const auto r = kostest::RunProbe(probe, {"env", "putenv:QVX_ASYNC_SYNC=1", "env"},
                                   {{"QVX_FULL_ASYNC_FOR_UQT", unset}, {"QVX_ASYNC_SYNC", unset}});
  // The second line repeats sync=0 although the variable was set between the two reads.
  EXPECT_EQ(r.out, "full=0 sync=0 third=0\nfull=0 sync=0 third=0\n") << r.Describe();
}
