/*
 * Counts error-log lines that report an assertion of a given source or end with a given text; each
 * call reads the whole log again, so earlier entries count too and a test should compare two
 * counts.
 */
#include "KOSSessionTestSupport.h"

#include <sstream>

#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace kossession {

int Reports(const std::string& iSource)
{
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(">> ASSERT ON ") != std::string::npos && line.find(iSource) != std::string::npos) ++n;
  return n;
}

int LogLinesEndingWith(const std::string& iText)
{
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.size() >= iText.size() && line.compare(line.size() - iText.size(), iText.size(), iText) == 0) ++n;
  return n;
}

}  // namespace kossession
