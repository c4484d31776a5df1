#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KOSPlxAny.h"

// The String variants made last for short texts, by their UTF-8 bytes: a
// stream of values repeats its short texts (kinds, states, revisions), and a
// text found here is shared (one count more) instead of decoded and stored
// again. Variants are copied on write, so sharing is invisible to their users.
// Used by one thread at a time; no lock.
class KOSPlxShortTexts {
 public:
  static constexpr std::size_t kLongest = 16;  // bytes

  // The variant kept for the iLength bytes at iText, or null (also when the
  // text is longer than kLongest). After a miss, Keep stores the variant
  // made for those bytes.
  const KOSPlxAny* Find(const char* iText, std::size_t iLength)
  {
    _miss = nullptr;
    if (iLength > kLongest) return nullptr;
    std::uint64_t w[2];
    Words(iText, iLength, w);
    const std::uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] * 0xC2B2AE3D27D4EB4Full) ^ iLength;
    Slot& slot = _slots[(h ^ (h >> 29)) % kSlots];
    if (slot.length == iLength && slot.bytes[0] == w[0] && slot.bytes[1] == w[1]) return &slot.value;
    slot.length = kNone;  // refilled by Keep, or left empty
    slot.bytes[0] = w[0];
    slot.bytes[1] = w[1];
    _miss = &slot;
    _missLength = iLength;
    return nullptr;
  }
  void Keep(const KOSPlxAny& iValue)
  {
    if (!_miss) return;
    _miss->value = iValue;
    _miss->length = _missLength;
    _miss = nullptr;
  }
  // Lets go of every kept variant.
  void Clear()
  {
    for (Slot& slot : _slots) {
      slot.length = kNone;
      slot.value.Unset();
    }
    _miss = nullptr;
  }

 private:
  // The bytes as two words without reading past them: loads that may overlap
  // cover every byte, which for a given length tells texts apart.
  static void Words(const char* p, std::size_t n, std::uint64_t* w)
  {
    auto load8 = [](const char* q) {
      std::uint64_t v;
      std::memcpy(&v, q, 8);
      return v;
    };
    auto load4 = [](const char* q) {
      std::uint32_t v;
      std::memcpy(&v, q, 4);
      return static_cast<std::uint64_t>(v);
    };
    auto byte = [](const char* q) { return static_cast<std::uint64_t>(static_cast<unsigned char>(*q)); };
    if (n >= 8) {
      w[0] = load8(p);
      w[1] = load8(p + n - 8);
    } else if (n >= 4) {
      w[0] = load4(p) | (load4(p + n - 4) << 32);
      w[1] = 0;
    } else {
      w[0] = n ? byte(p) | (byte(p + n / 2) << 8) | (byte(p + n - 1) << 16) : 0;
      w[1] = 0;
    }
  }

  static constexpr std::size_t kSlots = 61;
  static constexpr std::size_t kNone = ~std::size_t(0);
  struct Slot {
    std::uint64_t bytes[2] = {0, 0};  // the text, as Words gives it
    std::size_t length = kNone;
    KOSPlxAny value;
  };
  Slot _slots[kSlots];
  Slot* _miss = nullptr;  // where the last text not found goes
  std::size_t _missLength = 0;
};
