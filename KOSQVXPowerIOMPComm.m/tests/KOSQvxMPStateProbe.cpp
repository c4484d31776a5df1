// The platform state and a helper's watchdog as one process sees them with
// its own environment (settings are read once per process).
//   settings            prints every setting as "key=value", this process's
//                       id written as "<pid>"
//   watch <name> <op>…  runs watchdog operations on the proxy <name>:
//     set:<ms> feed:<ms> remaining have ask asked delete cause:<word> read
//   Each op that answers prints one line; "pid <n>" comes first.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "KOSPlxLogError.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessWatchKOS.h"

namespace {

void PrintRecord(int, const char*, int, const char* iKey, const std::string& iText)
{
  std::cout << "record " << iKey << " " << iText << std::endl;
}

// Every occurrence of the decimal id is replaced, wherever it stands in the text. The search
// resumes at + 5, the length of "<pid>", so inserted text is not scanned again: with id 42,
// "a42b42" becomes "a<pid>b<pid>".
std::string WithoutPid(std::string iText)
{
  const std::string pid = std::to_string(KOSGetProcessId());
  for (std::size_t at = iText.find(pid); at != std::string::npos; at = iText.find(pid, at + 5))
    iText.replace(at, pid.size(), "<pid>");
  return iText;
}

int Settings()
{
  // The hook must be in place before the constants are first fetched, because the settings are
  // read only once and a record raised during that read would otherwise not be printed.
  KOSPlxLogErrorInXmlTraces.store(&PrintRecord);
  const KOSQvxAsyncMPConstants* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  std::vector<std::string> args;
  c->GetProcessDefaultArguments(args);
  std::string joined;
  // Joining with spaces hides where one argument ends, so "words" also prints the count: two
  // arguments "a" and "b c" give words=2 and args=a b c.
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::cout << "wait=" << c->GetWaitingTime() << "\ntimeout=" << c->GetTimeOutTime()
            << "\nlong=" << c->GetLongWaitingTime() << "\nexpand=" << c->GetMessageExpandDelay()
            << "\nnb=" << c->GetNumberOfProcessesToStart() << "\nidle=" << c->GetProcessMaxTimeSpentInIdleState()
            << "\nwatchwait=" << c->GetWatchKosWaitingTime() << "\nverbose=" << c->GetWatchKosVerbose()
            << "\nlog=" << WithoutPid(c->GetWatchKosLogFileName()) << "\nhelpdebug=" << c->GetHelpDebug()
            << "\ntimerdeact=" << c->GetWatchKosTimerDeactivated()
            << "\nkilldeact=" << c->GetWatchKosKillingDeactivated() << "\nflags=" << c->GetProcessFlags()
            << "\nprivate=" << c->PrivateBackbone() << "\nmonitor=" << c->GetHostMonitor()
            << "\nwaitin=" << c->GetWaitInProcess() << "\ndump=" << c->GetMessageDumpFile()
            << "\nappid=" << WithoutPid(c->GetZOLTAAppId()) << "\nwords=" << args.size()
            << "\nargs=" << WithoutPid(joined) << std::endl;
  return 0;
}

// Operations run in command-line order on one watchdog, so each sees the state left by those
// before it. An unknown word is skipped without output. The caller must have checked that argv[2]
// exists.
int Watch(int argc, char** argv)
{
  std::cout << "pid " << KOSGetProcessId() << std::endl;
  auto* proxy = new KOSQvxAsyncProcessImplZOLTA(1, argv[2]);
  // Both file names are set on the proxy before its watchdog is fetched and any operation runs.
  proxy->_SetKillFileName();
  proxy->SetCauseOfDeathFileName();
  KOSQvxAsyncProcessWatchKOS* watch = proxy->GetWatchKOS();
  for (int i = 3; i < argc; ++i) {
    const std::string op = argv[i];
    // For "set:500" the colon is at 3, so the value is "500". Without a colon, npos + 1 wraps to 0
    // and the value is the whole word, which the branches for plain words do not use.
    const std::string value = op.substr(op.find(':') + 1);
    if (op.rfind("set:", 0) == 0) {
      // The value must start with a number in range, since std::stoll throws otherwise and nothing
      // here catches it.
      watch->SetRemainingTime(std::stoll(value));
    } else if (op.rfind("feed:", 0) == 0) {
      watch->Feed(std::stoi(value));
    } else if (op == "remaining") {
      std::cout << watch->RemainingTime() << std::endl;
    } else if (op == "have") {
      // Starting from -1 makes it visible in the output when HaveToKill leaves the cause
      // unwritten.
      int cause = -1;
      const bool kill = watch->HaveToKill(&cause);
      std::cout << (kill ? "true " : "false ") << cause << std::endl;
    } else if (op == "ask") {
      std::cout << (watch->AskToSuicid() == S_OK ? "asked" : "not asked") << std::endl;
    } else if (op == "asked") {
      std::cout << (watch->AskedToSuicid() ? "yes" : "no") << std::endl;
    } else if (op == "delete") {
      const HRESULT hr = watch->DeleteKillFile();
      // Any result other than S_OK and S_FALSE is printed as E_FAIL, whatever its actual code.
      std::cout << (hr == S_OK ? "S_OK" : hr == S_FALSE ? "S_FALSE" : "E_FAIL") << std::endl;
    } else if (op.rfind("cause:", 0) == 0) {
      watch->PrintfCauseOfDeathMsg(value.c_str());
    } else if (op == "read") {
      KOSUnicodeString word;
      const bool got = watch->GetCauseOfDeathMsg(word);
      // The word is printed after "none" too, which shows what a failed read left in it.
      std::cout << (got ? "word " : "none ") << word.ConvertToUTF8() << std::endl;
    }
  }
  watch->Release();
  proxy->Release();
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  // With no argument the mode is empty and falls through to the usage text and exit code 2, as
  // does "watch" without a name.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "settings") return Settings();
  if (mode == "watch" && argc > 2) return Watch(argc, argv);
  std::cerr << "usage: settings | watch <name> <op>..." << std::endl;
  return 2;
}
