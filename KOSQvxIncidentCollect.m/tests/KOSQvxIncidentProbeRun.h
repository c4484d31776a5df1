#pragma once

// Runs the incident probe in a child process whose trace and log variables
// are only those the test gives.

#include <filesystem>
// GCC 12 warns inside <regex> at -O2 (a false positive in std::function).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "KOSTestProbe.h"

namespace kosincidenttest {

inline kostest::ProbeResult RunIncidentProbe(const std::vector<std::string>& iArgs, kostest::EnvChanges iEnv)
{
  kostest::EnvChanges env{{"NUX_XML_TRACE", std::nullopt},      {"QVX_ASYNC_MONITORING", std::nullopt},
                          {"WOZAPOUTPUT", std::nullopt},        {"NUX_EASY_COMPARE", std::nullopt},
                          {"NUX_XML_TRACE_VERB", std::nullopt}, {"KOS_TRACE_CHANNELS", std::nullopt},
                          {"KOS_TRACE_FILE", std::nullopt},     {"KOS_DEVELOPMENT_STAGE", std::nullopt},
                          {"KOS_RESOURCE_ROOTS", KOS_INCIDENT_TEST_CATALOGS}};
  env.insert(env.end(), iEnv.begin(), iEnv.end());
  return kostest::RunProbe(kostest::ProgramBeside("kosqvx_incident_probe"), iArgs, env);
}

// The one session directory under iBase; empty when none or several.
inline std::string OnlySessionDir(const std::string& iBase)
{
  std::string found;
  int count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(iBase, ec))
    if (e.path().filename().string().rfind("Session_NUX_", 0) == 0) {
      found = e.path().string();
      ++count;
    }
  return count == 1 ? found : std::string();
}

// The Message nodes of a trace with tag iTag, whole.
inline std::vector<std::string> Nodes(const std::string& iXml, const std::string& iTag)
{
  std::vector<std::string> out;
  const std::regex node("<Message [^>]*Tag=\"" + iTag + "\"[^>]*>[^]*?</Message>");
  for (std::sregex_iterator it(iXml.begin(), iXml.end(), node), end; it != end; ++it) out.push_back(it->str());
  return out;
}

inline int Count(const std::string& iText, const std::string& iPart)
{
  int n = 0;
  for (std::size_t at = iText.find(iPart); at != std::string::npos; at = iText.find(iPart, at + 1)) ++n;
  return n;
}

// True when xmllint finds the file well formed.
inline bool WellFormed(const std::string& iPath)
{
  const std::string cmd = "xmllint --noout '" + iPath + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace kosincidenttest
