/*
 * Keeps a time budget and a kill file that together decide whether a process should die, and
 * carries a cause-of-death word through a second file. SetRemainingTime and Feed change the budget
 * under a mutex, and HaveToKill reads it and then looks for the kill file. AskToSuicid creates
 * that file, AskedToSuicid tests for it and DeleteKillFile removes it, so the file's existence is
 * the whole message. The paths have to be set first, because with an empty path the file
 * operations do nothing or fail. Log lines go to the configured file, or to stdout when none is
 * open.
 */
#include "KOSQvxAsyncProcessWatchKOS.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "HLMSysPath.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSSysErrors.h"

namespace {

// "QVX_ASYNC_TIMEOUT_INC", read once per process.
int TimeOutFactor()
{
  // The static is initialised on the first call, so later changes to the environment have no
  // effect on watchdogs built afterwards.
  static const int sFactor = KOSPlxGetIntEnvValue("QVX_ASYNC_TIMEOUT_INC", 3);
  return sFactor;
}

// The longest cause word the host keeps.
constexpr std::size_t kMaxCauseWord = 63;

}  // namespace

// Picks the first usable base: the directory variable, then XDG_RUNTIME_DIR, then the temporary
// directory. Relative values are passed over, since they would depend on the current directory.
// oPath stays empty unless the directory could be made private.
HRESULT KOSQvxAsyncProcessWatchKOS::HelperFilesDirectory(std::string& oPath)
{
  oPath.clear();
  std::string directory;
  const char* given = KOSGetEnv(kDirectoryVariable);
  const char* runtime = KOSGetEnv("XDG_RUNTIME_DIR");
  if (given && given[0] == '/') {
    directory = given;
  } else if (runtime && runtime[0] == '/') {
    directory = KOSMakePath(runtime, "kos-helpers");
  } else {
    std::string temp;
    const HRESULT hr = KOSGetTempDirectory(temp);
    if (FAILED(hr)) return hr;
    // The user id keeps users of a shared temporary directory apart: uid 1000 gets
    // kos-helpers-1000.
    directory = KOSMakePath(temp, "kos-helpers-" + std::to_string(::getuid()));
  }
  const HRESULT hr = KOSMakePrivateDirectory(directory);
  if (FAILED(hr)) return hr;
  oPath = directory;
  return S_OK;
}

KOSQvxAsyncProcessWatchKOS::KOSQvxAsyncProcessWatchKOS() : _timeOutFactor(TimeOutFactor())
{
  const KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  if (!platform) return;
  _verbose = platform->GetWatchKosVerbose();
  _killingDeactivated = platform->GetWatchKosKillingDeactivated();
  // Appended to, so that the watchdogs of one process (the host has one per
  // helper) keep each other's lines.
  const std::string& logName = platform->GetWatchKosLogFileName();
  // A failed open resets the handle to 0, which sends _Log to stdout and keeps the destructor from
  // closing anything.
  if (!logName.empty() && FAILED(KOSFOpen(logName, "a", _logFile, 0600))) _logFile = 0;
}

KOSQvxAsyncProcessWatchKOS::~KOSQvxAsyncProcessWatchKOS()
{
  _Log("END");
  if (_logFile) KOSFClose(_logFile);
}

void KOSQvxAsyncProcessWatchKOS::_SetKillFileName(const std::string& iPath) { _killFilePath = iPath; }

void KOSQvxAsyncProcessWatchKOS::SetCauseOfDeathFileName(const std::string& iPath) { _causeOfDeathFileName = iPath; }

void KOSQvxAsyncProcessWatchKOS::_Log(const std::string& iText) const
{
  if (!_verbose) return;
  // The line is built whole and written under the lock, so that threads sharing this mutex cannot
  // mix their text.
  const std::string line = "WATCHKOS : " + iText + "\n";
  std::lock_guard<KOSMutex> guard(_logMutex);
  if (_logFile) {
    KOSFWrite(_logFile, line.data(), line.size());
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void KOSQvxAsyncProcessWatchKOS::DumpMessage(const char* iText) const { _Log(iText ? iText : ""); }

// Replaces the budget, scaled by the factor: 10000 ms with factor 3 stores 30000. Feed adds its
// value unscaled, so Feed(5000) then gives 35000.
HRESULT KOSQvxAsyncProcessWatchKOS::SetRemainingTime(std::int64_t iMs)
{
  std::int64_t now;
  {
    // The lock covers only the update. Logging waits until it is released, so file output never
    // holds up a reader of the budget.
    std::lock_guard<KOSMutex> guard(_remainingTimeMutex);
    _remainingTime = iMs * _timeOutFactor;
    now = _remainingTime;
  }
  _Log("Setting remaining time to " + std::to_string(now) + " ms");
  return S_OK;
}

HRESULT KOSQvxAsyncProcessWatchKOS::Feed(int iMs)
{
  _Log("Feeding the kos with " + std::to_string(iMs) + " ms");
  std::int64_t now;
  {
    std::lock_guard<KOSMutex> guard(_remainingTimeMutex);
    _remainingTime += iMs;
    now = _remainingTime;
  }
  _Log("remainingTime (in s) " + std::to_string(now));
  return S_OK;
}

std::int64_t KOSQvxAsyncProcessWatchKOS::RemainingTime() const
{
  std::lock_guard<KOSMutex> guard(_remainingTimeMutex);
  return _remainingTime;
}

HRESULT KOSQvxAsyncProcessWatchKOS::GetRemainingTime(std::uint64_t& oMs) const
{
  oMs = static_cast<std::uint64_t>(RemainingTime());
  return S_OK;
}

// Compares the stored budget and does no timing itself. Cause 2 is an exhausted budget, cause 1 a
// kill file, and the budget is tested first. A budget of exactly 0 survives, and a factor below 1
// switches the time test off. With killing deactivated the answer is false, but oCause still holds
// the cause found.
bool KOSQvxAsyncProcessWatchKOS::HaveToKill(int* oCause) const
{
  KOS_NULL_CHECK(oCause);
  *oCause = 0;
  const std::int64_t remaining = RemainingTime();
  if (_timeOutFactor >= 1 && remaining < 0) {
    *oCause = 2;
  } else if (AskedToSuicid()) {
    *oCause = 1;
  } else {
    _Log("Checked, the process survives");
    return false;
  }
  if (_killingDeactivated) {
    _Log("Should kill the process, but killing deactivated");
    return false;
  }
  return true;
}

HRESULT KOSQvxAsyncProcessWatchKOS::AskToSuicid() const
{
  if (_killFilePath.empty()) return E_FAIL;
  unsigned int file = 0;
  const HRESULT hr = KOSFOpen(_killFilePath, "w", file, 0600);
  if (FAILED(hr)) return hr;
  KOSFClose(file);
  return S_OK;
}

bool KOSQvxAsyncProcessWatchKOS::AskedToSuicid() const
{
  KOSFileStatus status;
  return !_killFilePath.empty() && SUCCEEDED(KOSFileStat(_killFilePath, status));
}

// S_FALSE means there was no kill file. One left in place would make the next HaveToKill report
// cause 1.
HRESULT KOSQvxAsyncProcessWatchKOS::DeleteKillFile() const
{
  if (!AskedToSuicid()) return S_FALSE;
  if (SUCCEEDED(HLMSysPath(_killFilePath).Remove())) return S_OK;
  _Log("Problem removing the process file");
  return E_FAIL;
}

void KOSQvxAsyncProcessWatchKOS::PrintfCauseOfDeathMsg(const char* iText)
{
  if (_causeOfDeathFileName.empty()) return;
  unsigned int file = 0;
  if (FAILED(KOSFOpen(_causeOfDeathFileName, "w", file, 0600))) return;
  if (iText) KOSFPuts(file, iText);
  KOSFClose(file);
}

// The file is read only while no word is cached, then removed, so later calls answer from the
// cached word. A file holding "  STOPPED at 12" yields "STOPPED"; a missing or blank one yields an
// empty message and false.
bool KOSQvxAsyncProcessWatchKOS::GetCauseOfDeathMsg(KOSUnicodeString& oMessage)
{
  unsigned int file = 0;
  if (_causeOfDeathMessage.empty() && !_causeOfDeathFileName.empty() &&
      SUCCEEDED(KOSFOpen(_causeOfDeathFileName, "r", file))) {
    // The first word: blanks before it are skipped, it ends at a blank or a
    // line end, and only its first 63 characters are kept.
    std::string word;
    char buffer[256];
    std::size_t length = 0;
    bool done = false;
    // The word and the done flag live outside this loop, so a word split between two reads is
    // joined.
    while (!done && KOSFGets(file, buffer, sizeof buffer, &length) == S_OK) {
      for (std::size_t i = 0; i < length && !done; ++i) {
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (std::isspace(c) || c == 0) {
          if (!word.empty()) done = true;
        } else if (word.size() < kMaxCauseWord) {
          word.push_back(static_cast<char>(c));
        } else {
          done = true;
        }
      }
    }
    KOSFClose(file);
    HLMSysPath(_causeOfDeathFileName).Remove();
    _causeOfDeathMessage = word;
  }
  oMessage = KOSUnicodeString(_causeOfDeathMessage.c_str());
  return !_causeOfDeathMessage.empty();
}

int KOSQvxSysIsChildProcessAlive(int iPid) { return KOSSysIsProcessAlive(iPid, 0); }

int KOSQvxSysIsNonChildProcessAlive(int iPid) { return KOSSysIsProcessAlive(iPid, 0); }
