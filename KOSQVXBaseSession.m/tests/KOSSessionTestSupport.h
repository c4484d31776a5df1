#pragma once

#include <string>

namespace kossession {

// Assertion reports of iSource written to the error log so far.
int Reports(const std::string& iSource);
// Error-log lines that end with iText.
int LogLinesEndingWith(const std::string& iText);

}  // namespace kossession
