// Child program of the process-service tests: each command exercises one
// service in a fresh process and prints what it saw.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KOSEnv.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSPlxLogError.h"
#include "KOSSysLog.h"
#include "KOSSysTime.h"
#include "KOSTime.h"
#include "KOSTrace.h"

namespace {

void Say(const char* iText)
{
  std::fputs(iText, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int SayAndReturn(const char* iText, int iArg)
{
  Say(iText);
  return iArg;
}

// Says when the globals' destructors run, after the exit callbacks (only
// for the "exit" command).
bool gSayAtDestruction = false;
bool gRegisterAtDestruction = false;
int LateCallback(int i) { return SayAndReturn("late callback", i); }
struct Global {
  ~Global()
  {
    if (gSayAtDestruction) Say("global destroyed");
    if (gRegisterAtDestruction) hlm::internal::v1::exit_callback(LateCallback, 1);
  }
} gGlobal;

// Switches are read while modules load: the overlay must already work.
const bool gPutAtLoad = KOSPutEnv("KOS_PUT_AT_LOAD=loaded") == 0;
const char* const gReadAtLoad = KOSGetEnv("KOS_READ_AT_LOAD");

int Priority3(int i) { return SayAndReturn("priority 3", i); }
int FirstPriority1(int i) { return SayAndReturn("first priority 1", i); }
int SecondPriority1(int i) { return SayAndReturn("second priority 1", i); }
int Nested(int i) { return SayAndReturn("nested priority 2", i); }
int RegistersNested(int i)
{
  hlm::internal::v1::exit_callback(Nested, 2);
  return SayAndReturn("registers nested", i);
}

// Lines of one thread through every log call; each text is unique and long
// enough that a torn write would show.
void WriteLines(const std::string& iTag, int iThread, int iCount)
{
  const std::string padding(120, 'x');
  for (int i = 0; i < iCount; ++i) {
    const std::string id = iTag + " t" + std::to_string(iThread) + " n" + std::to_string(i) + " ";
    KOSSysLogAbend((id + "abend " + padding).c_str());
    KOSSysLogError((id + "error " + padding).c_str());
    const KOSSysErrLogExHandle h = KOSSysErrLogExBegin("Probe", 1);
    KOSSysErrLogExAddField(h, "Id", (id + "errlogex").c_str());
    KOSSysErrLogExAddField(h, "Pad", padding.c_str());
    KOSSysErrLogExEnd(h);
    logerr('L', "Probe", "%slogerr %s", id.c_str(), padding.c_str());
    KOSPlx::LogError(1, __FILE__, __LINE__, "PROBE", [&] { return id + "plx " + padding; });
  }
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  const std::string command = argv[1];
  if (command == "getenv" && argc == 3) {
    const char* value = KOSGetEnv(argv[2]);
    Say(value ? value : "(unset)");
    return 0;
  }
  if (command == "atload") {
    std::printf("%d %s %s\n", gPutAtLoad, KOSGetEnv("KOS_PUT_AT_LOAD"), gReadAtLoad ? gReadAtLoad : "(unset)");
    return 0;
  }
  if (command == "switch" && argc == 3) {
    // Boolean with default false, with default true, integer with default -99.
    std::printf("%d %d %d\n", KOSPlxGetBoolEnvValue(argv[2], false), KOSPlxGetBoolEnvValue(argv[2], true),
                KOSPlxGetIntEnvValue(argv[2], -99));
    return 0;
  }
  if (command == "stage") {
    const KOSPlxEnv& env = plx_env();
    std::printf("%d %u %s %s\n", KOSDevelopmentStage(0), env.mode, env.VKM_UQT_IN ? env.VKM_UQT_IN : "-",
                env.UQT_LOG_NAME ? env.UQT_LOG_NAME : "-");
    return 0;
  }
  if (command == "fatal") {
    hlm::internal::v1::exit_callback(Priority3, 3);
    const int two = argc;  // not a constant, so the check is real
    KOS_FATAL_CHECK(two == 3);
    Say("went on");
    return 0;
  }
  if (command == "report") {
    const bool held = KOS_CHECK_REPORT(argc == 3);
    Say(held ? "held" : "went on");
    return 0;
  }
  if (command == "exit") {
    gSayAtDestruction = true;
    hlm::internal::v1::exit_callback(Priority3, 3);
    hlm::internal::v1::exit_callback(FirstPriority1, 1);
    hlm::internal::v1::exit_callback(SecondPriority1, 1);
    std::exit(0);
  }
  if (command == "exit-nested") {
    gSayAtDestruction = gRegisterAtDestruction = true;
    hlm::internal::v1::exit_callback(Priority3, 3);
    hlm::internal::v1::exit_callback(RegistersNested, 1);
    return 0;
  }
  if (command == "logs" && argc == 5) {
    const int threads = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(WriteLines, std::string(argv[2]), t, count);
    for (auto& w : workers) w.join();
    Say("done");
    return 0;
  }
  if (command == "time" && argc == 4) {
    Say(KOSTime(std::atoll(argv[2])).ConvertToString(argv[3]).ConvertToUTF8().c_str());
    return 0;
  }
  if (command == "trace" && argc == 4) {
    // A small room, so the second text is longer than it.
    const KOSTrace trace(argv[2], "A probe trace", argv[3], 8);
    trace.TraceLevel(2, "first %d\n", 1);
    trace.TraceLevel(1, "then a text longer than the room: %s", "kept whole");
    trace.TraceLevel(3, "\n");
    Say(trace.IsActive() ? "active" : "inactive");
    return 0;
  }
  if (command == "lazy") {
    bool built = false;
    KOSPlx::LogError(1, "f", 1, "K", [&] {
      built = true;
      return std::string("text");
    });
    Say(built ? "built" : "not built");
    return 0;
  }
  return 2;
}
