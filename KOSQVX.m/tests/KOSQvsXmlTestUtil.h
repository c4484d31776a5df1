#pragma once

#include <gtest/gtest.h>

#include <filesystem>
// GCC 12 warns inside <regex> at -O2 (a false positive in std::function).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

#include "KOSQvsProbeRunner.h"

namespace kosqvstest {

// The session directory and trace text of the one session made under iBase.
struct Session {
  std::string dir;
  std::string xml;
};

inline Session OnlySession(const std::string& iBase)
{
  Session s;
  s.dir = OnlyEntry(iBase, "Session_NUX_");
  if (!s.dir.empty()) s.xml = kostest::ReadFile(s.dir + "/NuxTrace.xml");
  return s;
}

// The trace with every TimeStamp attribute value replaced by "T".
inline std::string WithoutTimes(const std::string& iXml)
{
  static const std::regex stamp(R"( TimeStamp(UTC)?="[^"]*")");
  return std::regex_replace(iXml, stamp, " TimeStamp$1=\"T\"");
}

}  // namespace kosqvstest
