/*
 * Runs a group of child tasks as one task, in sequence or in parallel. GetTasksToLaunch collects
 * what the children have to launch, and RemoveChild takes each completed child off the list and
 * merges its statistics. OnRunning creates the statistics and the trace directory; Completing
 * emits the end event, packs that directory and ends the log listener, and Completed then drops
 * the remaining children. Calls into a child can change the child list, so the launching and
 * cancelling loops walk a copy.
 */
#include "KOSAsyncLogicalTask.h"

#include <unistd.h>

#include <algorithm>

#include "KOSAsyncLogListener.h"
#include "KOSAsyncLogicalTaskStatistics.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSAsyncTaskInContext.h"
#include "KOSAsyncTasksManager.h"
#include "KOSFatalCheck.h"
#include "KOSIPLMNRCLoggerFactory.h"
#include "KOSPlxEventController.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSVVSUtils.h"
#include "KOSZipWriter.h"

namespace {

bool IsTraceRepository(const KOSUnicodeString& iRepository)
{
  return iRepository == KOSUnicodeString("PLM1") || iRepository == KOSUnicodeString("TST");
}

// The trace directory of the repository's NRC logger; false without a logger
// (an empty repository name has none) or when it keeps no traces.
bool LoggerTraceDirectory(const KOSUnicodeString& iRepository, KOSUnicodeString& oDirectory)
{
  if (iRepository.IsEmpty()) return false;
  KOSIPLMNRCLogger* logger = KOSIPLMNRCLoggerFactory::Create(iRepository);
  if (logger == nullptr) return false;
  const bool found = SUCCEEDED(logger->GetTraceDirectory(oDirectory));
  // The logger is released on success and failure alike, which is why the result is kept in a
  // local first.
  logger->Release();
  return found;
}

}  // namespace

// Remembers the child marked before this one, so that nested marks unwind: marking B while A is
// marked puts A back when B's mark goes out of scope.
KOSAsyncLogicalTask::Mark::Mark(KOSAsyncLogicalTask& iTask, KOSAsyncTask* iChild)
    : _task(iTask), _previous(iTask._markedChild)
{
  _task._markedChild = KOSPlxSR<KOSAsyncTask>(iChild);
}

KOSAsyncLogicalTask::Mark::~Mark() { _task._markedChild = _previous; }

KOSAsyncLogicalTask::KOSAsyncLogicalTask(const KOSUuid& iId, unsigned int iParallel,
                                         KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                         const KOSUnicodeString& iName, const KOSUnicodeString& iRepositoryName,
                                         const KOSUuid& iOwnerId)
    : KOSAsyncLogicalTaskBase(iId, iCallBack, iOwnerId, iName, iRepositoryName),
      _parallel(iParallel),
      _creationTime(KOSTime::GetCurrentLocalTime())
{
  InitTraceCounter(nullptr, true);
  // Started at construction and not when the task runs, so the listener covers the whole time up
  // to Completing, which ends and drops it.
  _logListener = KOSPlxSR<KOSAsyncLogListener>(new KOSAsyncLogListener(GetTraceLabel()));
  _logListener->StartTracing();
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceInfo) << "Create  " << this << " Uuid:" << GetId() << KOSAsync::EoT();
}

KOSAsyncLogicalTask::~KOSAsyncLogicalTask()
{
  // A task that never completed still has its listener on the notifier,
  // which holds no reference: take it off before it goes.
  if (_logListener) KOSQvxAsyncRequestNotifier::get().RemoveListener(*_logListener);
}

// Inserts iChild before iBefore, or at the end when iBefore is null or not among the children.
// With children A and B, adding C before B gives A, C, B. A null child is fatal.
HRESULT KOSAsyncLogicalTask::AddChild(KOSAsyncTask* iChild, KOSAsyncTask* iBefore)
{
  if (iChild == nullptr) KOSFatalCheckFailed("NULL != iAsyncTaskChild", __FILE__, __LINE__);
  auto at = std::find_if(_children.begin(), _children.end(),
                         [iBefore](const KOSPlxSR<KOSAsyncTask>& c) { return iBefore != nullptr && c == iBefore; });
  _children.insert(at, KOSPlxSR<KOSAsyncTask>(iChild));
  {
    Mark mark(*this, iChild);
    iChild->SetParent(this);
    if (IsWaited()) {
      // A wait under way pumps the new child's platforms too.
      unsigned int mask = 0;
      // The mask starts at 0, so it brings just the new child's platforms to the root, or to this
      // task when there is no root.
      iChild->GetPlatformsUsed(mask);
      KOSAsyncTask* root = GetRootTask();
      (root != nullptr ? root : this)->AddPlatformsWaited(mask);
    }
  }
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceInfo) << "Add " << iChild << " to " << this
                                           << " : Nb=" << GetChildrenCount() << KOSAsync::EoT();
  return S_OK;
}

// Takes a completed child off the list; a null or uncompleted one is fatal, and one that is not in
// the list changes nothing and gives S_OK. A failure code comes from the statistics merge alone,
// and by then the child is already off the list and counted.
HRESULT KOSAsyncLogicalTask::RemoveChild(KOSAsyncTask* iChild)
{
  if (iChild == nullptr || !iChild->IsCompleted())
    KOSFatalCheckFailed("NULL != iAsyncTaskChild && iAsyncTaskChild->IsCompleted()", __FILE__, __LINE__);
  HRESULT RC = S_OK;
  auto at = std::find(_children.begin(), _children.end(), iChild);
  if (at != _children.end()) {
    // Keeps the child alive past the erase, as its statistics are read further down and the list
    // may hold the last reference.
    KOSPlxSR<KOSAsyncTask> child = *at;
    _children.erase(at);
    // Both the erase and this count come before the notification, so FillContext reports the new
    // figures: after the first of three children ends, 1 completed and 2 remaining.
    ++_completedChildren;
    if (IsProgressionNotified()) NotifyProgressed();
    if (_statistics) {
      // GetStatistics wants a null pointer on entry and hands out a reference, which is released
      // here after the merge.
      KOSAsyncStatistics* childStatistics = nullptr;
      if (SUCCEEDED(child->GetStatistics(childStatistics)) && childStatistics != nullptr) {
        RC = _statistics->AddStatistics(*childStatistics);
        childStatistics->Release();
        if (FAILED(RC))
          __QvxAssertionFailed(__FILE__, __LINE__, "KOSAsyncLogicalTask::RemoveChild: statistics merge failed");
      }
    }
  }
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceInfo) << "Remove " << iChild << " from " << this
                                           << " : Nb=" << GetChildrenCount() << KOSAsync::EoT();
  return RC;
}

// Unlike RemoveChild, this neither counts the children as completed nor merges their statistics.
void KOSAsyncLogicalTask::RemoveAllChildren() { _children.clear(); }

HRESULT KOSAsyncLogicalTask::GetChildrenIds(KOSPlxArray<KOSUuid>& oIds)
{
  for (const KOSPlxSR<KOSAsyncTask>& child : _children) {
    if (!child) KOSFatalCheckFailed("!!pAsyncTask", __FILE__, __LINE__);
    oIds.Append(child->GetId());
  }
  return S_OK;
}

// Walks the tree depth first and appends the ids of its leaves to whatever oIds already holds.
// Children P1, L and P4, where L is a logical task over P2 and P3, give P1, P2, P3, P4; an empty
// logical child adds nothing. A child that the manager calls logical but that is not of this class
// is listed by its own id.
HRESULT KOSAsyncLogicalTask::GetPhysicalDescendantIds(KOSPlxArray<KOSUuid>& oIds)
{
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  for (const KOSPlxSR<KOSAsyncTask>& child : _children) {
    if (!child) KOSFatalCheckFailed("!!pAsyncTask", __FILE__, __LINE__);
    if (manager.IsLogicalTask(child->GetId()) == S_OK) {
      if (auto* logical = dynamic_cast<KOSAsyncLogicalTask*>(child.get())) {
        logical->GetPhysicalDescendantIds(oIds);
        continue;
      }
    }
    oIds.Append(child->GetId());
  }
  return S_OK;
}

// A real parent and a virtual one exclude each other; SetParent keeps the same rule from the other
// side. The virtual parent supplies the front part of the trace name and makes PackTraces leave
// the directory alone, but this call does not add the task to its children.
void KOSAsyncLogicalTask::SetVirtualParent(KOSAsyncLogicalTaskBase* iVirtualParent)
{
  if (GetParent() != nullptr) {
    __QvxAssertionFailed(__FILE__, __LINE__, "KOSAsyncLogicalTask::SetVirtualParent: the task has a parent");
    return;
  }
  _virtualParent = KOSPlxSR<KOSAsyncLogicalTaskBase>(iVirtualParent);
}

// The virtual parent that counts is the one of the topmost task, not of this one; the task's own
// is looked at just when GetRootTask gives nothing.
bool KOSAsyncLogicalTask::HasVirtualRoot() const
{
  const KOSAsyncTask* top = GetRootTask();
  if (top == nullptr) return _virtualParent != nullptr;
  const auto* logical = dynamic_cast<const KOSAsyncLogicalTask*>(top);
  return logical != nullptr && logical->_virtualParent != nullptr;
}

// An empty task is ready only if its life cycle is not AsyncTask_BasicLife; GetTasksToLaunch then
// launches the task itself. A lock overrides both cases.
bool KOSAsyncLogicalTask::IsReadyToStart()
{
  return !IsLocked() && (!_children.empty() || GetLifeCycle() != AsyncTask_BasicLife);
}

// One child that cannot be waited is enough to refuse. An empty task of basic life can be waited.
bool KOSAsyncLogicalTask::CanBeWaited()
{
  if (GetLifeCycle() != AsyncTask_BasicLife) return false;
  for (const KOSPlxSR<KOSAsyncTask>& child : _children)
    if (!child->CanBeWaited()) return false;
  return true;
}

// The task's own request comes first, then the children in order. The first failure ends the walk:
// children before it have been asked, those after it have not.
HRESULT KOSAsyncLogicalTask::RequestWait()
{
  KOSAsyncTask::RequestWait();
  HRESULT RC = S_OK;
  for (const KOSPlxSR<KOSAsyncTask>& child : _children) {
    RC = child->RequestWait();
    if (FAILED(RC)) break;
  }
  return RC;
}

bool KOSAsyncLogicalTask::HasWork() { return !_children.empty(); }

// Children already cancelled or completed are passed over, and the task's own cancel comes after
// theirs.
void KOSAsyncLogicalTask::Cancel(bool iByPlatform)
{
  // A child may end the task while it is cancelled: walk a copy.
  const std::vector<KOSPlxSR<KOSAsyncTask>> children = _children;
  for (const KOSPlxSR<KOSAsyncTask>& child : children)
    if (!child->IsCanceled() && !child->IsCompleted()) child->Cancel(iByPlatform);
  KOSAsyncTask::Cancel(iByPlatform);
}

void KOSAsyncLogicalTask::SetParent(KOSAsyncTask* iParent)
{
  if (_virtualParent) {
    __QvxAssertionFailed(__FILE__, __LINE__, "KOSAsyncLogicalTask::SetParent: the task has a virtual parent");
    return;
  }
  KOSAsyncTask::SetParent(iParent);
}

// One open child is enough; a task without children is closed.
bool KOSAsyncLogicalTask::IsOpenToNewTasks()
{
  for (const KOSPlxSR<KOSAsyncTask>& child : _children)
    if (child->IsOpenToNewTasks()) return true;
  return false;
}

// Joins the labels from the top down with backslashes, so C under B under A gives A\B\C. A virtual
// parent takes the place of a real one, and having both is an error that yields an empty name.
KOSUnicodeString KOSAsyncLogicalTask::GetTraceName(bool iLeafOnly)
{
  if (iLeafOnly) return GetTraceLabel();
  KOSAsyncTask* parent = GetParent();
  if (parent != nullptr && _virtualParent) {
    __QvxAssertionFailed(__FILE__, __LINE__, "KOSAsyncLogicalTask::GetTraceName: both a parent and a virtual parent");
    return KOSUnicodeString();
  }
  if (parent != nullptr) return parent->GetTraceName(false) + "\\" + GetTraceLabel();
  if (_virtualParent) return _virtualParent->GetTraceName(false) + "\\" + GetTraceLabel();
  return GetTraceLabel();
}

// The caller must pass a null pointer and release the reference it gets. E_FAIL means that the
// task is not completed yet, or that OnRunning made no record because it found no trace base.
HRESULT KOSAsyncLogicalTask::GetStatistics(KOSAsyncStatistics*& oStatistics)
{
  if (oStatistics != nullptr) return E_INVALIDARG;
  if (!IsCompleted() || !_statistics) return E_FAIL;
  oStatistics = _statistics.get();
  oStatistics->AddRef();
  return S_OK;
}

void KOSAsyncLogicalTask::NotifyProgressed()
{
  // The base class notifies while this object carries the task's id, which is taken off again
  // right after.
  KOSAsyncTaskInContext inContext(GetId());
  KOSAsyncTask::NotifyProgressed();
  inContext.UnsetTaskId();
}

// Must run once per task: the listener is dropped at the end, so a second call would hit the fatal
// check. The end event uses the start time that OnRunning stored.
void KOSAsyncLogicalTask::Completing()
{
  KOSAsyncTask::Completing();

  KOSQvxAsyncRequestNotifier& notifier = KOSQvxAsyncRequestNotifier::get();
  KOSPlxEventSource* source = notifier.source();
  // The dates and the context are worked out just when the notifier has a source with the end
  // event enabled.
  if (source != nullptr && source->IsEnabled(KOSQvxAsyncRequestNotifier::Event_End)) {
    KOSPlxEventContext context = source->Emit(KOSQvxAsyncRequestNotifier::Event_End);
    const std::int64_t now = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
    context.Add(KOSQvxAsyncRequestNotifier::BuildEndContext(KOSQvxAsyncRequestNotifier::requestType_JNR,
                                                             _startTimeMs, now, 0, 0));
    context.Commit();
  }

  PackTraces();

  if (!_logListener) KOSFatalCheckFailed("NULL != _spLogListener", __FILE__, __LINE__);
  _logListener->EndTracing();
  _logListener.Reset();
}

void KOSAsyncLogicalTask::Completed()
{
  KOSAsyncLogicalTaskBase::Completed();
  // The state is tested after the base class has run, so the children stay if it did not reach
  // AsyncTask_Completed.
  if (GetState() == AsyncTask_Completed) _children.clear();
}

// Gives the directory under which the task's traces lie, in UTF-8. The logger's directory is used
// when it is asked for and found, otherwise the one from KOSVVSUtils. Callers take an empty result
// to mean that there is nothing to trace.
std::string KOSAsyncLogicalTask::TraceBase(bool iPacking) const
{
  // Running asks the repository's logger whatever the repository; packing
  // only for the two repositories that keep their own traces.
  KOSUnicodeString base;
  const bool askLogger = !iPacking || IsTraceRepository(GetRepositoryName());
  if (!askLogger || !LoggerTraceDirectory(GetRepositoryName(), base)) KOSVVSUtils::GetNewDirectoryPath(base);
  return base.ConvertToUTF8();
}

void KOSAsyncLogicalTask::OnRunning()
{
  _startTimeMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
  const std::string base = TraceBase(false);
  // With an empty base no statistics are created, so the later started, scheduled and finished
  // notices and the merges in RemoveChild are skipped, while the task itself runs as usual.
  if (!base.empty()) {
    InitTraceCounter(nullptr, true);
    _statistics = KOSPlxSR<KOSAsyncLogicalTaskStatistics>(
        new KOSAsyncLogicalTaskStatistics(GetTraceLabel(), GetTaskKindName(), static_cast<std::int32_t>(_parallel)));
    _statistics->NotifyTaskStarted();
    const std::vector<KOSUnicodeString> chain = KOSAsyncTraceDirectory::LabelChain(*this);
    std::string directory;
    std::string stack;
    // Each step needs the one before it: the directory must exist and the slot for the stack file
    // must pass its check before the stack is dumped. A failure costs the dump, not the run.
    if (SUCCEEDED(KOSAsyncTraceDirectory::Build(base, chain, "", directory)) &&
        SUCCEEDED(KOSAsyncTraceDirectory::MakeDirectory(base, directory)) &&
        SUCCEEDED(KOSAsyncTraceDirectory::Build(base, chain, ".stacktrace", stack)) &&
        SUCCEEDED(KOSAsyncTraceDirectory::CheckFileSlot(base, stack)))
      KOSQvsXmlTraces::DumpStack(KOSUnicodeString(stack), -1);
  }
  KOSAsyncTask::OnRunning();
}

// Settles the trace directory according to how the task ended. A top task that ended in S_TASK_OK
// is zipped and its directory removed. A task with another status has its directory renamed with
// the _KO suffix. A successful child keeps its directory unchanged, since target then equals
// directory. Tasks under a virtual root are left out altogether.
void KOSAsyncLogicalTask::PackTraces()
{
  const std::string base = TraceBase(true);
  if (base.empty()) return;
  const auto* parent = dynamic_cast<const KOSAsyncLogicalTask*>(GetParent());
  // With a real parent the answer comes from that parent's root; without one, from this task's own
  // virtual parent.
  const bool virtualRoot = GetParent() != nullptr ? parent != nullptr && parent->HasVirtualRoot()
                                                  : _virtualParent != nullptr;
  if (virtualRoot) return;

  const std::vector<KOSUnicodeString> chain = KOSAsyncTraceDirectory::LabelChain(*this);
  std::string directory;
  if (FAILED(KOSAsyncTraceDirectory::Build(base, chain, "", directory))) return;
  // This descriptor stays open while the directory is zipped or the error reported, and both ways
  // out below close it before the directory is removed or renamed.
  int fd = -1;
  if (FAILED(KOSAsyncTraceDirectory::OpenDirectory(base, directory, fd))) return;

  const KOSAsyncTaskStatus status = GetEndStatus();
  std::string target;
  KOSAsyncTraceDirectory::Build(base, chain, status != S_TASK_OK ? "_KO" : "", target);
  if (status != S_TASK_OK && KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsErrorXmlTracer("ASYNC", "QRW")
        << KOSUnicodeString("Status: ") << KOSAsyncTaskStatusHelpers::Convert(status) << KOSUnicodeString(" ")
        << KOSUnicodeString(target) << EndXmlMessage;

  if (GetParent() == nullptr && status == S_TASK_OK) {
    std::string zipPath;
    KOSAsyncTraceDirectory::Build(base, chain, ".zip", zipPath);
    KOSZipWriter zip;
    // Close counts as part of the packing: packed is true only after all four steps have
    // succeeded, and without it the directory is kept.
    const bool packed = SUCCEEDED(KOSAsyncTraceDirectory::CheckFileSlot(base, zipPath)) &&
                        SUCCEEDED(zip.Create(zipPath)) &&
                        SUCCEEDED(zip.AddDirectory(fd, KOSAsyncTraceDirectory::Component(chain.back()))) &&
                        SUCCEEDED(zip.Close());
    ::close(fd);
    // A failed zip leaves no file behind (the writer discards it), and
    // anything that was at its path before is not ours to remove.
    if (packed) KOSAsyncTraceDirectory::Remove(base, directory);
    return;
  }
  ::close(fd);
  if (target != directory) KOSAsyncTraceDirectory::Rename(base, directory, target);
}

void KOSAsyncLogicalTask::OnScheduled()
{
  if (_statistics) _statistics->NotifyTaskScheduled();
  KOSAsyncTask::OnScheduled();
}

void KOSAsyncLogicalTask::OnCompleted()
{
  if (_statistics) _statistics->NotifyTaskFinished();
  KOSAsyncTask::OnCompleted();
}

// Gathers the tasks that the children have ready. With _parallel at 0 just the first uncompleted
// child is looked at: with A completed, B running and C created, the walk passes A and stops at B,
// so C waits its turn. Otherwise the walk goes on through the children.
HRESULT KOSAsyncLogicalTask::GetTasksToLaunch(KOSAsyncTaskList& oTasks)
{
  if (_children.empty()) {
    // A task without children and not of basic life schedules and launches itself here and adds
    // nothing to oTasks.
    if (GetState() == AsyncTask_Created && GetLifeCycle() != AsyncTask_BasicLife) {
      Schedule();
      Launch();
      return S_OK;
    }
    KOSAsync::Trace trace("ASYNC");
    trace.StartNewTrace(KOSAsync::TraceWarning) << this << " has not task for GetTasksToScheduledExt"
                                                << KOSAsync::EoT();
    return E_FAIL;
  }
  HRESULT RC = S_OK;
  // A child's answer may change the children: walk a copy.
  const std::vector<KOSPlxSR<KOSAsyncTask>> children = _children;
  for (const KOSPlxSR<KOSAsyncTask>& child : children) {
    if (!child) KOSFatalCheckFailed("NULL != pTaskReadyToStart", __FILE__, __LINE__);
    if (child->IsCompleted()) continue;
    if (child->GetState() == AsyncTask_Created || child->HasWork()) {
      Mark mark(*this, child.get());
      RC = child->GetTasksToLaunch(oTasks, false);
    }
    if (!_parallel) break;
    // Anything but S_OK ends a parallel walk, success codes such as S_FALSE included, and becomes
    // the result.
    if (RC != S_OK) break;
  }
  return RC;
}

// Passes the cancel on to children that are flagged as cancelled but have not completed; the
// others are left alone. An empty task answers S_FALSE, which is not a failure.
HRESULT KOSAsyncLogicalTask::CancelExecution(bool, KOSAsyncTask*)
{
  if (_children.empty()) {
    KOSAsync::Trace trace("ASYNC");
    trace.StartNewTrace(KOSAsync::TraceWarning) << this << " does not contains physical tasks to cancel"
                                                << KOSAsync::EoT();
    return S_FALSE;
  }
  const std::vector<KOSPlxSR<KOSAsyncTask>> children = _children;
  for (const KOSPlxSR<KOSAsyncTask>& child : children) {
    if (!child->IsCanceled() || child->IsCompleted()) continue;
    Mark mark(*this, child.get());
    child->CancelChecked(false);
  }
  return S_OK;
}

// One mask goes through the children in turn. The first failure ends the walk and leaves in ioMask
// what was gathered until then.
HRESULT KOSAsyncLogicalTask::GetPlatforms(unsigned int& ioMask)
{
  for (const KOSPlxSR<KOSAsyncTask>& child : _children) {
    Mark mark(*this, child.get());
    const HRESULT RC = child->GetPlatformsUsed(ioMask);
    if (FAILED(RC)) return RC;
  }
  return S_OK;
}

KOSAsyncTaskContextBase_NG& KOSAsyncLogicalTask::FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool)
{
  ioContext._IsPhysicalTask = false;
  ioContext._IsTasksBuilder = false;
  ioContext._RequestType = KOSAsyncRequest_NoRequest;
  ioContext._TaskLabel = GetTraceLabel();
  // Without progress notification the two counts keep the values the caller's context came with.
  if (IsProgressionNotified()) {
    ioContext._NbCompletedChildren = _completedChildren;
    ioContext._NbRemainingChildren = GetChildrenCount();
  }
  return ioContext;
}

// Children numbered 4 and 7 give "LogicalTask - sonsIdNum:[4 ; 7]"; without children the brackets
// are empty.
KOSUnicodeString KOSAsyncLogicalTask::GetSpecificDescription() const
{
  std::string text = "LogicalTask - sonsIdNum:[";
  for (std::size_t i = 0; i < _children.size(); ++i) {
    if (i != 0) text += " ; ";
    text += std::to_string(_children[i]->GetCreationNumber());
  }
  return KOSUnicodeString(text + "]");
}
