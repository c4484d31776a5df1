/*
 * Checks the conversion of hexadecimal text to UUIDs and to raw bytes, and of UUIDs back to text,
 * including the -1 answer for text that is malformed or too long.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KOSPlxHex.h"

TEST(KOSPlxHex, UuidDigitsRoundTrip)
{
  const KOSUuid u("01234567-89ab-cdef-0f1e-2d3c4b5a6978");
  char text[33];
  KOSPlx::UuidToHex(u, text);
  EXPECT_STREQ(text, "0123456789ABCDEF0F1E2D3C4B5A6978");
  KOSUuid back = KOSUuid::Null();
  EXPECT_EQ(KOSPlx::HexToUuid("0123456789abcdef0f1e2d3c4b5a6978", back), 0);
  EXPECT_EQ(back, u);
  for (const char* bad : {"0123456789ABCDEF0F1E2D3C4B5A697", "0123456789ABCDEF0F1E2D3C4B5A69780",
                          "0123456789ABCDEF0F1E2D3C4B5A697G", ""}) {
    EXPECT_EQ(KOSPlx::HexToUuid(bad, back), -1) << bad;
    // The good parse left u in back, so this shows that a refused text does not touch the output.
    EXPECT_EQ(back, u);
  }
  EXPECT_EQ(KOSPlx::HexToUuid(nullptr, back), -1);
}

TEST(KOSPlxHex, BytesTable)
{
  struct Row {
    const char* text;
    int max;
    int result;
    std::string bytes;
  };
  // Byte strings carry explicit lengths because the literal starting with \x00 would otherwise end
  // up empty.
  const Row rows[] = {
      {"0A0b", 16, 2, std::string("\x0A\x0B", 2)},
      {"", 16, 0, ""},
      {"0AF", 16, -1, ""},
      {"0G", 16, -1, ""},
      {"00112233445566778899AABBCCDDEEFF", 16, 16, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16)},
      {"0011", 1, -1, ""},  // more bytes than room
  };
  for (const Row& r : rows) {
    unsigned char out[16] = {};
    const int n = KOSPlx::HexToBytes(r.text, static_cast<int>(std::strlen(r.text)), out, r.max);
    EXPECT_EQ(n, r.result) << r.text;
    // A result of -1 cast to size_t would become a huge length, so the guard is needed.
    if (n > 0) { EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), r.bytes) << r.text; }
  }
}
