#pragma once

// Runs the monitor probe in a child whose monitor and trace switches are only
// those the test gives, and reads back the "MP Async" nodes it traced.

#include <algorithm>
#include <filesystem>
#include <map>
// GCC 12 warns inside <regex> at -O2 (a false positive in std::function).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace kosmontest {

inline kostest::ProbeResult RunProbe(const std::vector<std::string>& iArgs,
                                     const std::map<std::string, std::string>& iEnv)
{
  static const char* const kVariables[] = {
      "NUX_XML_TRACE",      "QVX_ASYNC_MONITORING", "QVX_MP_TRACE",          "QVX_ASYNC_MONITORING_VERBOSE",
      "QVX_ASYNC_MIKOS_MASK", "WOZAPOUTPUT",        "NUX_EASY_COMPARE",      "NUX_XML_TRACE_VERB",
      "KOS_DEVELOPMENT_STAGE", "NO_STACK",          "QVX_TIME_OUT"};
  kostest::EnvChanges changes;
  for (const char* name : kVariables)
    if (!iEnv.count(name)) changes.emplace_back(name, std::nullopt);
  for (const auto& [k, v] : iEnv) changes.emplace_back(k, v);
  return kostest::RunProbe(kostest::ProgramBeside("kosqvx_monitor_probe"), iArgs, changes);
}

// Entries of iDir whose names start with iPrefix and end with iSuffix, sorted.
inline std::vector<std::string> Entries(const std::string& iDir, const std::string& iPrefix,
                                        const std::string& iSuffix = "")
{
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(iDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(iPrefix, 0) == 0 && name.size() >= iSuffix.size() &&
        name.compare(name.size() - iSuffix.size(), iSuffix.size(), iSuffix) == 0)
      found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// One "MP Async" node: its Type and each child's text ("" for an empty one).
struct Node {
  std::string type;
  std::map<std::string, std::string> children;
  bool Has(const std::string& iTag) const { return children.count(iTag) != 0; }
  std::string operator[](const std::string& iTag) const
  {
    auto it = children.find(iTag);
    return it == children.end() ? std::string("<absent>") : it->second;
  }
};

inline std::vector<Node> ParseNodes(const std::string& iXml)
{
  static const std::regex message(R"re(<Message [^>]*Tag="MP Async"[^>]*Type="(\w+)"[^>]*>([\s\S]*?)</Message>)re");
  static const std::regex child(R"re(<(\w+)>([^<]*)</\1>|<(\w+)/>)re");
  std::vector<Node> nodes;
  for (std::sregex_iterator m(iXml.begin(), iXml.end(), message), end; m != end; ++m) {
    Node node;
    node.type = (*m)[1];
    const std::string body = (*m)[2];
    for (std::sregex_iterator c(body.begin(), body.end(), child); c != end; ++c)
      node.children[(*c)[1].matched ? (*c)[1].str() : (*c)[3].str()] = (*c)[2].matched ? (*c)[2].str() : "";
    nodes.push_back(node);
  }
  return nodes;
}

// The nodes of the one session under iBase.
inline std::vector<Node> SessionNodes(const std::string& iBase)
{
  const auto sessions = Entries(iBase, "Session_NUX_");
  for (const auto& s : sessions)
    if (std::filesystem::is_directory(s)) return ParseNodes(kostest::ReadFile(s + "/NuxTrace.xml"));
  return {};
}

inline std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> lines;
  std::istringstream in(iText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of a file line: the text between "#sep#" separators (the line
// ends with one).
inline std::vector<std::string> SepFields(const std::string& iLine)
{
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = iLine.find("#sep#", start)) != std::string::npos; start = at + 5)
    fields.push_back(iLine.substr(start, at - start));
  if (start != iLine.size()) fields.push_back("<tail>" + iLine.substr(start));
  return fields;
}

}  // namespace kosmontest
