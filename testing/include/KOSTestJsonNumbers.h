// The JSON number fixture (testing/fixtures/json_numbers.tsv, written by
// make_json_numbers.py) and the form in which its values are compared.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KOSPlxAny.h"

namespace kostest {

struct JsonNumber {
  std::string text;
  std::string expected;  // "int 5", "int64 5", "double <16 hex digits>" or "refused"
};

inline std::vector<JsonNumber> LoadJsonNumbers(const std::string& iPath)
{
  std::vector<JsonNumber> numbers;
  std::ifstream in(iPath);
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string kind = line.substr(a + 1, b - a - 1);
    numbers.push_back({line.substr(0, a), kind == "refused" ? kind : kind + " " + line.substr(b + 1)});
  }
  return numbers;
}

// A number variant in the fixture's form; "other" for any other kind.
inline std::string DescribeNumber(const KOSPlxAny& iValue)
{
  int i = 0;
  std::int64_t l = 0;
  double d = 0;
  if (iValue.TryGetInt(i) == S_OK) return "int " + std::to_string(i);
  if (iValue.TryGetInt64(l) == S_OK) return "int64 " + std::to_string(l);
  if (iValue.TryGetDouble(d) == S_OK) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
    return std::string("double ") + hex;
  }
  return "other";
}

}  // namespace kostest
