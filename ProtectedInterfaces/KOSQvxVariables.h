#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The library's environment switches. Each accessor reads its variable once
// per process, on its first call, and keeps the answer: later changes of the
// environment are not seen. Every accessor may be called from any thread;
// the two flags below are atomic and each computed answer is made once.
class KOSQVX_EXPORT KOSQvxVariables {
 public:
  KOSQvxVariables() = delete;

  // "VVS_PERFOLOG" whose number (atoi) is exactly 1.
  static bool ActivatePerfoTrace();
  // "QVX_CACHE_PER_SERVER" as a boolean, default false.
  static bool CachePerServer();
  // "NO_QVX_REMOVE_WAIT_DEADLOCK" unset.
  static bool CancelOnStartReentranceAndWait();
  // "QVX_DO_NOT_CALL_ARCHIVES_SESSION_DIRECTLY" as a boolean, default false.
  static bool DoNotCallArchivesSessionDirectly();
  // "QVX_TST_SIMULATE_ZOLTA" set.
  static bool ForceAsyncPlatformStart();
  // "QVX_FULL_SYNC_CONNECTION" unset.
  static bool IsFullAsyncConnection();
  // "QVX_DO_NOT_USE_MEMORY_BUFFER" unset.
  static bool IsMemoryBufferActivated();
  // "QVX_LAUNCH_PROCESS_AT_CONNECT" set.
  static bool LaunchProcessAtConnect();
  // "QVX_LOAD_WITH_PIPELINE" set.
  static bool LoadWithPipeline();
  // "QVX_REPLACE_MP_BY_MT" set.
  static bool ReplaceMpWithMt();
  // "QVX_LISTOFSHAREDFILE" set.
  static bool SharedFileInCache();
  // "QVX_SHAREDFILETASKS" set.
  static bool SharedFilePacketCutter();
  // "QVX_ZEBRINOX_DISABLE" unset and a main application installed at the
  // first call.
  static bool IsAsyncPlatformNotifiersOnIdle();
  // False when "Cloud" is set, else false when "NO_HLMPLMBO_EXTAUTH" is set.
  static bool IsExternalAuthentificationActivated();

  // Whether the process counts as the interactive host: "QVX_TST_SIMULATE_ZOLTA"
  // set, or the executable has workspace capability 0 or 1. Logs an error
  // record when the answer and the kind of main application disagree.
  static bool CheckZOLTAExe();
  // False outside the asynchronous master (nothing read). Otherwise false when
  // "QVX_NO_ASYNC" (read at the first master call) forbids helper processes,
  // or, unless iNoOfflineCheck, while the offline initialisation is not done
  // (logged as "FORCEPLMQL").
  static bool CheckAsyncTasksAreAuthorizedForJOVQ(bool iNoOfflineCheck);
  // The above, the provider-supported flag set and the disabled flag clear.
  static bool CheckAsyncTasksAreAuthorizedForMP(bool iNoOfflineCheck);
  // Allowed for the helper process, CheckZOLTAExe(), and "QVX_NO_ASYNC_VVS",
  // "QVX_NO_ASYNC_PLMQL" or "QVX_NO_ASYNC_GENERIC" unset.
  static bool CheckAsyncVVSIsAuthorizedForMP();
  static bool CheckAsyncPLMQLIsAuthorizedForMP();
  static bool CheckAsyncGenericIsAuthorizedForMP();
  // CheckZOLTAExe(), not a unit-test replay, and allowed for the helper process.
  static bool LaunchRemoteProcessesOnStartUp();
  // "QVX_ASYNC_DISCONNECT_IN_ORDER" set and allowed for the helper process.
  static bool DisconnectAsyncProcessWhenMasterDisconnects();
  // S_OK when iProvider is exactly "TST", "PLMxT" or "PLM1", else S_FALSE;
  // with iStore the answer also sets (S_OK) or clears (S_FALSE) the
  // provider-supported flag. E_FAIL for a null name, the flag untouched.
  static HRESULT CheckProviderSupportedForMP(const char* iProvider, bool iStore);
  // Sets the disabled flag for good.
  static void DisableAsyncTasks();
  // Clears the provider-supported flag.
  static void SuspendAsyncTasks();
  // "VKM_UQT_IN", "VKM_UQT_OUT" and "VKM_UQT_TMP" all set.
  static bool isUQTReplay();
  // Development stage, "TEST_INDUS_PERFO" unset, and "KOSGraphicPath"
  // containing "vyt" or "nux".
  static bool ReplayWithDepartmentConfiguration();

  // The unit-test comment: a set takes effect only while the comment is empty
  // (and the text is not null). Main thread only; the reference stays valid
  // for the process.
  static void SetUTComment(const char* iComment);
  static void ResetUTComment();
  static const KOSUnicodeString& GetUTComment();
};

// 1 when "wycTrevol" is set, else 0.
KOSQVX_EXPORT int QvxUseWycTrevol();
// 1 when QvxUseWycTrevol() or when the container library "KOSVexmodZOLTA"
// beside this one has no "KOSWycGetDriverV4"; otherwise 1 only when
// "NEW_G7_CONTAINERS_PROJECT" is set. Computed once.
KOSQVX_EXPORT int QvxUseNewG7WycContainer();

namespace KOSQvx {
// The number of UTF-16 units before the terminating zero of iText (not null).
KOSQVX_EXPORT std::uint64_t wcslen(const char16_t* iText);
}  // namespace KOSQvx
