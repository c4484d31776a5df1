/*
 * Cuts the next token from _text at any one unit of iSeparators and moves _position past it:
 * "a,,b" split at "," gives "a", an empty token and "b".
 */
#include "KOSToken.h"

#include <string_view>

KOSUnicodeString KOSToken::GetNextToken(const KOSUnicodeString& iSeparators)
{
  if (!HasMoreTokens()) return KOSUnicodeString();
  const std::u16string_view units = _text.Units();
  const std::size_t start = static_cast<std::size_t>(_position);
  std::size_t end = units.find_first_of(iSeparators.Units(), start);
  if (end == std::u16string::npos) end = units.size();
  _position = static_cast<int>(end == units.size() ? end : end + 1);
  return KOSUnicodeString(std::u16string_view(units).substr(start, end - start));
}
