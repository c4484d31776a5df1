#pragma once

// Reads back what reports wrote to this process's abend and error logs.

#include <fstream>
#include <string>
#include <vector>

#include "KOSSysLog.h"

namespace kosqvxtest {

// The records of both logs that contain iNeedle, in file order (error log first).
inline std::vector<std::string> LogRecordsWith(const std::string& iNeedle)
{
  std::vector<std::string> records;
  for (const std::string& path : {KOSSysErrorLogPath(), KOSSysAbendLogPath()}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line.find(iNeedle) != std::string::npos) records.push_back(line);
  }
  return records;
}

// Counts the assertion reports written while iAction runs.
template <class Action>
std::vector<std::string> ReportsDuring(Action&& iAction)
{
  const std::size_t before = LogRecordsWith(">> ASSERT ON").size();
  iAction();
  std::vector<std::string> all = LogRecordsWith(">> ASSERT ON");
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

}  // namespace kosqvxtest
