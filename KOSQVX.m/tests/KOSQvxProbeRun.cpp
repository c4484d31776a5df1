/*
 * Runs a probe program under a controlled environment and turns its raw output into a ProbeRun.
 * RunSwitchesProbe starts the child, then sorts its standard output by the "-- print" and "-- end"
 * marker lines: what lies between them fills a map, the rest become answers. The log records come
 * from a temporary directory that lives as long as the call, so Records copies their texts out
 * before it returns.
 */
#include "KOSQvxProbeRun.h"

#include <sstream>

#include "KOSTestTempDir.h"

namespace kosqvxtest {

namespace {

// A switch missing from this list could leak in from the shell that starts the tests, and cases
// that expect a default would then depend on it.
const char* const kSwitchVariables[] = {
    "VVS_PERFOLOG", "QVX_CACHE_PER_SERVER", "NO_QVX_REMOVE_WAIT_DEADLOCK",
    "QVX_DO_NOT_CALL_ARCHIVES_SESSION_DIRECTLY", "QVX_TST_SIMULATE_ZOLTA", "QVX_FULL_SYNC_CONNECTION",
    "QVX_DO_NOT_USE_MEMORY_BUFFER", "QVX_LAUNCH_PROCESS_AT_CONNECT", "QVX_LOAD_WITH_PIPELINE", "QVX_REPLACE_MP_BY_MT",
    "QVX_LISTOFSHAREDFILE", "QVX_SHAREDFILETASKS", "QVX_ZEBRINOX_DISABLE", "Cloud", "NO_HLMPLMBO_EXTAUTH",
    "wycTrevol", "NEW_G7_CONTAINERS_PROJECT", "QVX_NO_ASYNC", "QVX_NO_ASYNC_VVS", "QVX_NO_ASYNC_PLMQL",
    "QVX_NO_ASYNC_GENERIC", "QVX_ASYNC_DISCONNECT_IN_ORDER", "VKM_UQT_IN", "VKM_UQT_OUT", "VKM_UQT_TMP",
    "TEST_INDUS_PERFO", "KOSGraphicPath", "KOS_DEVELOPMENT_STAGE", "QVX_BREAK_ON_TODO_REPLAY", "NUX_XML_TRACE",
    "QVX_ASYNC_MONITORING", "WOZAPOUTPUT",
};

// The texts of the records of one log file, each without its time, ids and kind.
std::vector<std::string> Records(const std::string& iPath)
{
  std::vector<std::string> texts;
  std::istringstream in(kostest::ReadFile(iPath));
  std::string line;
  while (std::getline(in, line)) {
    // "<time> <pid>:<tid> <kind> <text>"
    std::string::size_type at = 0;
    // Steps over three fields that end in a blank: for "t 1:2 E some text", at goes 0, 2, 6, 8 and
    // "some text" remains. A line with fewer than three blanks ends at npos and is kept whole.
    for (int field = 0; field < 3 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    texts.push_back(at == std::string::npos ? line : line.substr(at));
  }
  return texts;
}

}  // namespace

ProbeRun RunSwitchesProbe(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv,
                          const std::string& iProgram)
{
  kostest::TempDir logs;
  kostest::EnvChanges env;
  for (const char* name : kSwitchVariables) env.emplace_back(name, std::nullopt);
  env.emplace_back("KOS_LOG_DIR", logs.path());
  // The caller's changes come last, so a case can set a switch that the loop above removes.
  env.insert(env.end(), iEnv.begin(), iEnv.end());

  ProbeRun run;
  run.result = kostest::RunProbe(iProgram.empty() ? kostest::ProgramBeside("kosqvx_switches_probe") : iProgram,
                                 iSteps, env);
  std::istringstream out(run.result.out);
  std::string line;
  bool inPrint = false;
  while (std::getline(out, line)) {
    if (line == "-- print") {
      run.prints.emplace_back();
      inPrint = true;
    } else if (line == "-- end") {
      inPrint = false;
    } else if (inPrint) {
      const auto blank = line.find(' ');
      // Splits at the first blank, so a value may hold blanks itself: "UTComment [a b]" gives "[a
      // b]".
      run.prints.back()[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    } else {
      run.answers.push_back(line);
    }
  }
  run.abend = Records(logs.File("abend.log"));
  run.errors = Records(logs.File("error.log"));
  return run;
}

}  // namespace kosqvxtest
