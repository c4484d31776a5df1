/*
 * Turns bytes into Base64 text and back. The sequence encoders go through BytesToBase64String and
 * the wide-string decoder through the one that takes characters, so the padding rules sit in one
 * place for each direction. Decoding reports no error: characters outside the alphabet count as
 * zero bits, and those after the last whole group of four are not decoded. Empty input gives an
 * empty result or a null buffer.
 */
#include "KOSQvxBase64Converter.h"

#include <array>
#include <cstring>
#include <string>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// One byte left over takes its second character's low bits from this value: 0x41 gives "QS==",
// where zero bits would give "QQ==". Both decode to 0x41.
constexpr std::uint8_t kFill = 0x20;  // fills the last group before encoding

// Alphabet characters to their 6-bit values; everything else, "=" included,
// to 64, which adds no bits wherever it is shifted.
constexpr std::array<std::uint8_t, 256> kDecode = [] {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = 64;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

}  // namespace

void KOSQvxBase64Converter::BytesToBase64String(const std::uint8_t* iBytes, std::size_t iLength, std::string& oText)
{
  oText.clear();
  if (iBytes == nullptr || iLength == 0) return;
  // A started group of three bytes takes four characters: 4 bytes give 8, and 32 give 44.
  oText.resize((iLength + 2) / 3 * 4);
  char* out = oText.data();
  std::size_t i = 0;
  for (; i + 3 <= iLength; i += 3) {
    const std::uint8_t b0 = iBytes[i], b1 = iBytes[i + 1], b2 = iBytes[i + 2];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *out++ = kAlphabet[b2 & 63];
  }
  const std::size_t rest = iLength - i;
  if (rest == 0) return;
  const std::uint8_t b0 = iBytes[i];
  const std::uint8_t b1 = rest == 2 ? iBytes[i + 1] : kFill;
  *out++ = kAlphabet[b0 >> 2];
  *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
  if (rest == 2) {
    *out++ = kAlphabet[(b1 & 15) << 2];
  } else {
    *out++ = '=';
  }
  *out = '=';
}

// The caller owns the buffer and frees it with delete[]; the length leaves out the terminator, and
// an empty sequence gives null and 0.
void KOSQvxBase64Converter::SequenceToBase64String(const _SEQUENCE_octet& iSequence, char*& oBuffer,
                                                   unsigned int& oLength)
{
  oBuffer = nullptr;
  oLength = 0;
  if (iSequence.empty()) return;
  std::string text;
  BytesToBase64String(iSequence.data(), iSequence.size(), text);
  oBuffer = new char[text.size() + 1];
  std::memcpy(oBuffer, text.c_str(), text.size() + 1);
  oLength = static_cast<unsigned int>(text.size());
}

void KOSQvxBase64Converter::SequenceToBase64String(const _SEQUENCE_octet& iSequence, KOSUnicodeString& oText)
{
  std::string text;
  BytesToBase64String(iSequence.data(), iSequence.size(), text);
  oText = KOSUnicodeString(text);
}

void KOSQvxBase64Converter::Base64StringToSequence(const char* iText, std::size_t iLength, _SEQUENCE_octet& oSequence)
{
  oSequence.clear();
  if (iText == nullptr) return;
  const std::size_t groups = iLength / 4;
  if (groups == 0) return;
  oSequence.resize(groups * 3);
  std::size_t work = groups * 3;
  const auto* in = reinterpret_cast<const unsigned char*>(iText);
  std::uint8_t* out = oSequence.data();
  for (std::size_t g = 0; g < groups; ++g, in += 4, out += 3) {
    const unsigned a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    if (in[1] == '=') {
      out[0] = static_cast<std::uint8_t>(a << 2);
      out[1] = out[2] = 0;
      work -= 2;
      continue;
    }
    out[0] = static_cast<std::uint8_t>((a << 2) | ((b >> 4) & 3));
    if (in[2] == '=') {
      out[1] = static_cast<std::uint8_t>(b << 4);
      out[2] = 0;
      work -= 1;
      continue;
    }
    out[1] = static_cast<std::uint8_t>((b << 4) | ((c >> 2) & 15));
    out[2] = static_cast<std::uint8_t>(in[3] == '=' ? (c << 6) : ((c << 6) | (d & 63)));
  }
  // A "==" group has taken one byte off work, and the remainder test drops another: "QS==" goes
  // from 3 to 2 to 1. A single "=" leaves work at 3, and the test on the last character cuts it to
  // 2.
  std::size_t length = work % 3 != 0 ? work - 1 : work;
  const std::size_t whole = iText[iLength - 1] == '=' ? groups * 3 - 1 : groups * 3;
  if (whole < length) length = whole;
  oSequence.resize(length);
}

void KOSQvxBase64Converter::Base64StringToSequence(const KOSUnicodeString& iText, int iLength,
                                                   _SEQUENCE_octet& oSequence)
{
  const std::string text = iText.ConvertToUTF8();
  // iLength counts UTF-8 bytes; a negative one decodes nothing, and one past the end is cut to the
  // text.
  std::size_t length = iLength > 0 ? static_cast<std::size_t>(iLength) : 0;
  if (length > text.size()) length = text.size();
  Base64StringToSequence(text.c_str(), length, oSequence);
}
