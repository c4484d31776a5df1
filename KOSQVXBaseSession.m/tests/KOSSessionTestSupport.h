#pragma once

#include <string>

namespace kossession {

// Assertion reports of iSource written to the error log so far.
int Reports(const std::string& iSource);

}  // namespace kossession
