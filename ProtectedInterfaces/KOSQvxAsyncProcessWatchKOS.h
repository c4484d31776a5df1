#pragma once

#include <cstdint>
#include <string>

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSThreads.h"
#include "KOSUnicodeString.h"

// The cause words a helper writes into its cause-of-death file.
inline constexpr const char* kQvxDeathNormalEnd = "ASYNC_Process_Death_NormalEnd";
inline constexpr const char* kQvxDeathKilledByUser = "ASYNC_Process_Death_KilledByUser";

// The watchdog of one helper process. In the helper it decides when the
// helper must end: its kill file exists, or its time budget is used up. In
// the host it holds the helper's kill-file and cause-of-death-file names,
// creates the kill file and reads the cause back after a death. Outside the
// bus those two files are the only signal between host and helper; both live
// in the user's private helper directory (HelperFilesDirectory), are created
// 0600 and are never opened through a link.
//
// The budget may be fed and read from any thread (a mutex guards it, and
// another one the log file); the file names are set once, before use.
class KOSQVX_EXPORT KOSQvxAsyncProcessWatchKOS : public KOSBaseUnknown {
 public:
  // Takes the log file, verbose and killing settings of the process's
  // platform state; the time-out factor is read once per process.
  KOSQvxAsyncProcessWatchKOS();

  // The directory of kill and cause-of-death files, made 0700 (or accepted
  // when it is a real directory of this user open to nobody else):
  // $KOS_HELPER_FILES_DIR when it is an absolute path (the host passes it to
  // its helpers), else $XDG_RUNTIME_DIR/kos-helpers, else
  // <temp>/kos-helpers-<uid>. S_OK; E_ACCESSDENIED or a file-layer code
  // when no safe directory can be had (oPath empty).
  static HRESULT HelperFilesDirectory(std::string& oPath);
  // The name of the variable that carries the directory to a helper.
  static constexpr const char* kDirectoryVariable = "KOS_HELPER_FILES_DIR";

  // Full paths of the two files (the proxy derives them from its name).
  void _SetKillFileName(const std::string& iPath);
  void SetCauseOfDeathFileName(const std::string& iPath);
  const std::string& GetKillFileName() const { return _killFilePath; }
  const std::string& GetCauseOfDeathFileName() const { return _causeOfDeathFileName; }

  // Writes "WATCHKOS : <text>" when verbose: to the log file, flushed, or
  // to the standard output.
  void DumpMessage(const char* iText) const;

  // Budget := iMs x the time-out factor. S_OK.
  HRESULT SetRemainingTime(std::int64_t iMs);
  // Budget += iMs (a negative value uses it up). S_OK.
  HRESULT Feed(int iMs);
  // The budget (as an unsigned number; a used-up budget reads huge). S_OK.
  HRESULT GetRemainingTime(std::uint64_t& oMs) const;
  std::int64_t RemainingTime() const;
  int GetTimeOutFactor() const { return _timeOutFactor; }

  // True when the helper must end now: cause 2 when the budget is used up
  // (only with a factor of at least 1), else cause 1 when the kill file
  // exists; false with cause 0 otherwise. With killing deactivated it
  // answers false but keeps the cause. A null oCause is a fatal check.
  bool HaveToKill(int* oCause) const;

  // Creates the kill file empty (an existing one is emptied). S_OK; a
  // file-layer code when it cannot be made (no directory, a link or
  // anything but a plain file under the name).
  HRESULT AskToSuicid() const;
  // Whether anything is under the kill file's name.
  bool AskedToSuicid() const;
  // S_OK when it was deleted, S_FALSE when there was none, E_FAIL otherwise.
  HRESULT DeleteKillFile() const;

  // Writes iText into the cause-of-death file (created or emptied, 0600);
  // nothing when it cannot be opened.
  void PrintfCauseOfDeathMsg(const char* iText);
  // The first word of the cause-of-death file, read once: the file is
  // deleted after reading and later calls give the stored word. A word is
  // cut after 63 characters. True when the word is not empty.
  bool GetCauseOfDeathMsg(KOSUnicodeString& oMessage);

 protected:
  ~KOSQvxAsyncProcessWatchKOS() override;

 private:
  void _Log(const std::string& iText) const;

  std::string _killFilePath;
  std::string _causeOfDeathFileName;
  std::string _causeOfDeathMessage;
  mutable KOSMutex _remainingTimeMutex;
  std::int64_t _remainingTime = 0;  // guarded by _remainingTimeMutex
  mutable KOSMutex _logMutex;
  unsigned int _logFile = 0;  // descriptor of the file layer, 0: standard output; guarded by _logMutex
  bool _verbose = false;
  bool _killingDeactivated = false;
  int _timeOutFactor = 3;
};

// Non-zero while process iPid runs: a child of this process that ended but
// was not reaped reads as dead. Any thread.
KOSQVX_EXPORT int KOSQvxSysIsChildProcessAlive(int iPid);
// The same test, under the name callers use for processes of others.
KOSQVX_EXPORT int KOSQvxSysIsNonChildProcessAlive(int iPid);
