#pragma once

// Runs the trace probe program in a child process whose trace variables are
// only those the test gives.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace kosqvstest {

inline kostest::ProbeResult RunProbe(const std::vector<std::string>& iArgs,
                                     const std::map<std::string, std::string>& iEnv)
{
  static const char* const kTraceVariables[] = {
      "NUX_XML_TRACE", "QVX_ASYNC_MONITORING", "WOZAPOUTPUT", "NUX_EASY_COMPARE",      "NUX_XML_TRACE_VERB",
      "NO_STACK",      "KOSGraphicPath",       "QVX_TIME_OUT", "KOS_DEVELOPMENT_STAGE", "TMPDIR"};
  kostest::EnvChanges changes;
  for (const char* name : kTraceVariables)
    if (!iEnv.count(name)) changes.emplace_back(name, std::nullopt);
  for (const auto& [k, v] : iEnv) changes.emplace_back(k, v);
  return kostest::RunProbe(kostest::ProgramBeside("kosqvx_xmltrace_probe"), iArgs, changes);
}

// The one entry of iDir whose name starts with iPrefix; empty when none or several.
inline std::string OnlyEntry(const std::string& iDir, const std::string& iPrefix)
{
  std::string found;
  int count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(iDir, ec))
    if (e.path().filename().string().rfind(iPrefix, 0) == 0) {
      found = e.path().string();
      ++count;
    }
  return count == 1 ? found : std::string();
}

// True when xmllint finds the file well formed.
inline bool WellFormed(const std::string& iPath)
{
  const std::string cmd = "xmllint --noout '" + iPath + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace kosqvstest
