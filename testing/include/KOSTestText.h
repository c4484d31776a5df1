#pragma once

#include <string>
#include <vector>

namespace kostest {

// Splits iText at every iSeparator, keeping empty pieces ("a||b" gives "a", "", "b").
inline std::vector<std::string> Split(const std::string& iText, char iSeparator)
{
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const auto at = iText.find(iSeparator, start);
    pieces.push_back(iText.substr(start, at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

}  // namespace kostest
