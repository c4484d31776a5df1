/*
 * Converts between the two string types and hands out UTF-8 copies in raw, zero-terminated buffers
 * that the caller then owns. The sizes returned leave out the terminator.
 */
#include "KOSQVXStringHelper.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "HLMText.h"

KOSUnicodeString KOSQVXStringHelper::CSToCUS(const KOSString& iText) { return HLM::Copy(iText); }

KOSString KOSQVXStringHelper::CUSToCS(const KOSUnicodeString& iText) { return HLM::Copy(iText); }

char* KOSQVXStringHelper::ConvertToUTF8(const KOSUnicodeString& iText)
{
  char* buffer = nullptr;
  std::size_t size = 0;
  ConvertToUTF8(iText, buffer, size);
  return buffer;
}

// The buffer comes from new[], so release it with delete[]; the one-argument overload returns this
// same buffer without its size.
void KOSQVXStringHelper::ConvertToUTF8(const KOSUnicodeString& iText, char*& oBuffer, std::size_t& oSize)
{
  oBuffer = nullptr;
  oSize = 0;
  const std::string text = iText.ConvertToUTF8();
  oBuffer = new char[text.size() + 1];
  std::memcpy(oBuffer, text.c_str(), text.size() + 1);
  oSize = text.size();
}

// The buffer comes from malloc here, so release it with free.
void KOSQVXStringHelper::ConvertToUTF8_M(const KOSUnicodeString& iText, char*& oBuffer, std::size_t& oSize)
{
  oBuffer = nullptr;
  oSize = 0;
  const std::string text = iText.ConvertToUTF8();
  auto* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  if (buffer == nullptr) throw std::bad_alloc();
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  oBuffer = buffer;
  oSize = text.size();
}
