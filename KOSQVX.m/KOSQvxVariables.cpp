/*
 * Answers configuration questions from environment variables and a few run-time facts, mainly to
 * decide whether work may go to helper processes. The checks build on one another: the JOVQ check
 * covers the master process, QVX_NO_ASYNC and the offline state, the MP checks add the provider
 * and disable flags, and the more specific ones add the executable check and a veto variable each.
 * The two flags are atomic and can change during the run, so the combined answers can change while
 * the kept parts do not.
 */
#include "KOSQvxVariables.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "KOSApplication.h"
#include "KOSEnv.h"
#include "KOSFunctionAddress.h"
#include "KOSPlxLogError.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxSessionMngtToolbox.h"

// Every kept answer below is a function-local static: made once, by the first
// caller, whichever thread it is on.

namespace {

// Starts at 0, so the helper process checks refuse until CheckProviderSupportedForMP has stored a
// supported provider.
std::atomic<unsigned char> _providerSupportedForAsync{0};
std::atomic<unsigned char> _asyncTasksDisabled{0};
KOSUnicodeString sUTComment;

// Only presence matters: a variable set to 0 or to nothing counts as set.
bool IsSet(const char* iName) { return KOSGetEnv(iName) != nullptr; }

bool IsInteractiveApplication()
{
  KOSApplication* application = KOSApplication::MainApplication();
  return application && application->IsAKindOf("KOSInteractiveApplication");
}

bool ComputeZOLTAExe()
{
  const bool simulated = IsSet("QVX_TST_SIMULATE_ZOLTA");
  bool answer = simulated;
  if (!simulated) {
    // Either capability is enough. The simulation variable skips both calls, and the interactive
    // test below only decides what is logged, not the answer.
    answer = KOSQvxSessionMngtToolbox::CheckWorkspaceCapability(QvxWorkspaceCapability_LocalSave) == S_OK ||
             KOSQvxSessionMngtToolbox::CheckWorkspaceCapability(QvxWorkspaceCapability_Navigation) == S_OK;
  }
  const bool interactive = IsInteractiveApplication();
  if (!answer && interactive) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "QVS_CheckZOLTAExe_Interactive",
                     "CheckZOLTAExe returned FALSE but we are in context of an interactive application. If we "
                     "change .exe check, this behavior will be modified!");
  }
  if (answer && !simulated && !interactive) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "QVS_CheckZOLTAExe_NotInteractive",
                     "CheckZOLTAExe returned TRUE but we are NOT in context of an interactive application. If we "
                     "change .exe check, this behavior will be modified!");
  }
  return answer;
}

// First pass of the master: whether "QVX_NO_ASYNC" leaves helper processes on.
bool ComputeAuthorized()
{
  const char* noAsync = KOSGetEnv("QVX_NO_ASYNC");
  if (!noAsync) return true;
  if (KOSQvxVariables::isUQTReplay()) return false;
  KOSZOLTALevelInfo level;
  // The value names the release to block: 5 turns helpers off only on release 5. Text that is not
  // a number reads as 0. If the level cannot be obtained, helpers stay on.
  if (KOSGetZOLTALevelInfo(level) == S_OK && std::atoi(noAsync) == level.release) return false;
  return true;
}

bool AllowedForHelperProcess()
{
  return KOSQvxVariables::CheckAsyncTasksAreAuthorizedForJOVQ(false) && _providerSupportedForAsync.load() &&
         !_asyncTasksDisabled.load();
}

}  // namespace

bool KOSQvxVariables::ActivatePerfoTrace()
{
  static const bool value = [] {
    const char* text = KOSGetEnv("VVS_PERFOLOG");
    // The text 1 gives true; 2, 0 and an unset variable give false.
    return text && std::atoi(text) == 1;
  }();
  return value;
}

bool KOSQvxVariables::CachePerServer()
{
  static const bool value = KOSPlxGetBoolEnvValue("QVX_CACHE_PER_SERVER", false);
  return value;
}

bool KOSQvxVariables::CancelOnStartReentranceAndWait()
{
  static const bool value = !IsSet("NO_QVX_REMOVE_WAIT_DEADLOCK");
  return value;
}

bool KOSQvxVariables::DoNotCallArchivesSessionDirectly()
{
  static const bool value = KOSPlxGetBoolEnvValue("QVX_DO_NOT_CALL_ARCHIVES_SESSION_DIRECTLY", false);
  return value;
}

bool KOSQvxVariables::ForceAsyncPlatformStart()
{
  static const bool value = IsSet("QVX_TST_SIMULATE_ZOLTA");
  return value;
}

bool KOSQvxVariables::IsFullAsyncConnection()
{
  static const bool value = !IsSet("QVX_FULL_SYNC_CONNECTION");
  return value;
}

bool KOSQvxVariables::IsMemoryBufferActivated()
{
  static const bool value = !IsSet("QVX_DO_NOT_USE_MEMORY_BUFFER");
  return value;
}

bool KOSQvxVariables::LaunchProcessAtConnect()
{
  static const bool value = IsSet("QVX_LAUNCH_PROCESS_AT_CONNECT");
  return value;
}

bool KOSQvxVariables::LoadWithPipeline()
{
  static const bool value = IsSet("QVX_LOAD_WITH_PIPELINE");
  return value;
}

bool KOSQvxVariables::ReplaceMpWithMt()
{
  static const bool value = IsSet("QVX_REPLACE_MP_BY_MT");
  return value;
}

bool KOSQvxVariables::SharedFileInCache()
{
  static const bool value = IsSet("QVX_LISTOFSHAREDFILE");
  return value;
}

bool KOSQvxVariables::SharedFilePacketCutter()
{
  static const bool value = IsSet("QVX_SHAREDFILETASKS");
  return value;
}

bool KOSQvxVariables::IsAsyncPlatformNotifiersOnIdle()
{
  // The first call settles the answer: made before a main application exists, it keeps false for
  // the rest of the process.
  static const bool value = !IsSet("QVX_ZEBRINOX_DISABLE") && KOSApplication::MainApplication() != nullptr;
  return value;
}

bool KOSQvxVariables::IsExternalAuthentificationActivated()
{
  static const bool cloud = IsSet("Cloud");
  static const bool noExtAuth = IsSet("NO_HLMPLMBO_EXTAUTH");
  return !cloud && !noExtAuth;
}

bool KOSQvxVariables::CheckZOLTAExe()
{
  static const bool value = ComputeZOLTAExe();
  return value;
}

bool KOSQvxVariables::CheckAsyncTasksAreAuthorizedForJOVQ(bool iNoOfflineCheck)
{
  // Tested on each call and ahead of the kept answer, so ComputeAuthorized first runs when the
  // process is the master.
  if (!KOSQvxAsyncServices::IsAsyncMaster()) return false;
  static const bool authorized = ComputeAuthorized();
  if (!authorized) return false;
  // This part is not kept: a call can fail before the offline initialisation is done and succeed
  // after it. Passing true skips both the test and its log entry.
  if (!iNoOfflineCheck && !KOSQvxOnlineOfflineSwitch::IsOfflineInitDone()) {
    KOSPlx::LogError(0, __FILE__, __LINE__, "FORCEPLMQL", "PLMQL force en cas asynchrone");
    return false;
  }
  return true;
}

bool KOSQvxVariables::CheckAsyncTasksAreAuthorizedForMP(bool iNoOfflineCheck)
{
  return CheckAsyncTasksAreAuthorizedForJOVQ(iNoOfflineCheck) && _providerSupportedForAsync.load() &&
         !_asyncTasksDisabled.load();
}

bool KOSQvxVariables::CheckAsyncVVSIsAuthorizedForMP()
{
  static const bool forbidden = IsSet("QVX_NO_ASYNC_VVS");
  // CheckZOLTAExe comes after the flags, so this call does not trigger its one-time computation
  // and logging while helpers are refused anyway.
  return AllowedForHelperProcess() && CheckZOLTAExe() && !forbidden;
}

bool KOSQvxVariables::CheckAsyncPLMQLIsAuthorizedForMP()
{
  static const bool forbidden = IsSet("QVX_NO_ASYNC_PLMQL");
  return AllowedForHelperProcess() && CheckZOLTAExe() && !forbidden;
}

bool KOSQvxVariables::CheckAsyncGenericIsAuthorizedForMP()
{
  static const bool forbidden = IsSet("QVX_NO_ASYNC_GENERIC");
  return AllowedForHelperProcess() && CheckZOLTAExe() && !forbidden;
}

bool KOSQvxVariables::LaunchRemoteProcessesOnStartUp()
{
  // A replay never launches processes at startup, even where the other conditions hold.
  return CheckZOLTAExe() && !isUQTReplay() && AllowedForHelperProcess();
}

bool KOSQvxVariables::DisconnectAsyncProcessWhenMasterDisconnects()
{
  static const bool inOrder = IsSet("QVX_ASYNC_DISCONNECT_IN_ORDER");
  return inOrder && AllowedForHelperProcess();
}

HRESULT KOSQvxVariables::CheckProviderSupportedForMP(const char* iProvider, bool iStore)
{
  if (!iProvider) return E_FAIL;
  const bool supported =
      std::strcmp(iProvider, "TST") == 0 || std::strcmp(iProvider, "PLMxT") == 0 || std::strcmp(iProvider, "PLM1") == 0;
  // Storing also works downwards: an unsupported name withdraws an earlier approval. A null name
  // returns before this and leaves the flag alone.
  if (iStore) _providerSupportedForAsync.store(supported ? 1 : 0);
  // S_FALSE passes a SUCCEEDED test, so callers have to compare with S_OK.
  return supported ? S_OK : S_FALSE;
}

// Nothing in this file lowers this flag again, so the effect lasts for the process.
void KOSQvxVariables::DisableAsyncTasks() { _asyncTasksDisabled.store(1); }

// Can be undone, unlike DisableAsyncTasks: a later CheckProviderSupportedForMP that stores a
// supported provider turns the tasks on again.
void KOSQvxVariables::SuspendAsyncTasks() { _providerSupportedForAsync.store(0); }

bool KOSQvxVariables::isUQTReplay()
{
  static const bool in = IsSet("VKM_UQT_IN");
  static const bool out = IsSet("VKM_UQT_OUT");
  static const bool tmp = IsSet("VKM_UQT_TMP");
  return in && out && tmp;
}

bool KOSQvxVariables::ReplayWithDepartmentConfiguration()
{
  static const bool value = [] {
    if (KOSDevelopmentStage(0) == 0 || IsSet("TEST_INDUS_PERFO")) return false;
    const char* path = KOSGetEnv("KOSGraphicPath");
    const std::string_view text = path ? path : "";
    // The search is case-sensitive and matches anywhere in the path list, even inside a longer
    // directory name.
    return text.find("vyt") != std::string_view::npos || text.find("nux") != std::string_view::npos;
  }();
  return value;
}

void KOSQvxVariables::SetUTComment(const char* iComment)
{
  // The first non-empty comment wins: after A, a call with B changes nothing until ResetUTComment.
  if (iComment && sUTComment.IsEmpty()) sUTComment = KOSUnicodeString(iComment);
}

void KOSQvxVariables::ResetUTComment() { sUTComment = KOSUnicodeString(); }

const KOSUnicodeString& KOSQvxVariables::GetUTComment() { return sUTComment; }

int QvxUseWycTrevol()
{
  static const int value = IsSet("wycTrevol") ? 1 : 0;
  return value;
}

int QvxUseNewG7WycContainer()
{
  static const int value = [] {
    if (QvxUseWycTrevol() == 1) return 1;
    // When the driver function cannot be found, the answer is 1 whatever the project variable
    // says.
    if (!KOSGetFunctionAddress("KOSVexmodZOLTA", "KOSWycGetDriverV4")) return 1;
    return IsSet("NEW_G7_CONTAINERS_PROJECT") ? 1 : 0;
  }();
  return value;
}

std::uint64_t KOSQvx::wcslen(const char16_t* iText)
{
  // Counts 16-bit units, so a character stored as a surrogate pair counts as 2. The text must not
  // be null and must end in a zero unit.
  std::uint64_t length = 0;
  while (iText[length] != u'\0') ++length;
  return length;
}
