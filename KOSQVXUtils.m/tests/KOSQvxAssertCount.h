#pragma once

#include <cstdlib>
#include <string>

#include "KOSTestTempDir.h"

// Assertion reports that name a source file, as the error log of this
// process (outside the development stage) holds them so far.
inline int AssertReportsNaming(const std::string& iFile)
{
  const char* dir = std::getenv("KOS_LOG_DIR");
  const std::string log = dir ? std::string(dir) + "/error.log"
                              : std::string(std::getenv("XDG_STATE_HOME")) + "/KOSQVX/log/error.log";
  const std::string text = kostest::ReadFile(log);
  int n = 0;
  for (std::size_t at = 0; (at = text.find(">> ASSERT ON ", at)) != std::string::npos; ++at) {
    const std::size_t end = text.find('\n', at);
    if (text.substr(at, end - at).find(iFile) != std::string::npos) ++n;
  }
  return n;
}
