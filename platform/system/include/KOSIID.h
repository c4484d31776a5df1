#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "KOSUuid.h"

// A 16-byte interface or class identifier, stored in the order of its text
// form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}". Constants are built at
// compile time from that text (a malformed text does not compile), so they
// are ready for the static registrations of any file. It converts to and
// from KOSUuid, byte for byte.
struct KOSIID {
  std::uint8_t bytes[16] = {};

  static consteval KOSIID FromText(const char (&iText)[39])
  {
    KOSIID id{};
    if (iText[0] != '{' || iText[37] != '}') throw "identifier text must be braced";
    int out = 0;
    for (int i = 1; i < 37; ++i) {
      if (i == 9 || i == 14 || i == 19 || i == 24) {
        if (iText[i] != '-') throw "identifier text needs dashes at 8, 13, 18, 23";
        continue;
      }
      const int hi = Hex(iText[i]), lo = Hex(iText[i + 1]);
      id.bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
      ++i;
    }
    return id;
  }

  operator KOSUuid() const { return KOSUuid(bytes); }
  static KOSIID FromUuid(const KOSUuid& iUuid)
  {
    KOSIID id{};
    iUuid.GetBytes(id.bytes);
    return id;
  }

  friend constexpr bool operator==(const KOSIID& a, const KOSIID& b)
  {
    for (int i = 0; i < 16; ++i)
      if (a.bytes[i] != b.bytes[i]) return false;
    return true;
  }
  friend constexpr bool operator<(const KOSIID& a, const KOSIID& b)
  {
    for (int i = 0; i < 16; ++i)
      if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i];
    return false;
  }

 private:
  static consteval int Hex(char c)
  {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw "identifier text holds a non-hex digit";
  }
};

template <>
struct std::hash<KOSIID> {
  std::size_t operator()(const KOSIID& iId) const noexcept
  {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : iId.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
