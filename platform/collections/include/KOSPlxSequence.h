#pragma once

#include <cstdint>
#include <vector>

// The collections library's octet sequence: a plain growable run of bytes.
using _SEQUENCE_octet = std::vector<std::uint8_t>;
