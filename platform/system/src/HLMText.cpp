/*
 * Converts between the two string classes through UTF-8, and splits text at a separator.
 */
#include "HLMText.h"

#include <string_view>

namespace HLM {

KOSUnicodeString Copy(const KOSString& iText) { return KOSUnicodeString(std::string_view(iText.Bytes())); }

KOSString Copy(const KOSUnicodeString& iText) { return KOSString(iText.ConvertToUTF8()); }

KOSListValKOSUnicodeString Split(const KOSUnicodeString& iText, const KOSUnicodeString& iSeparator)
{
  KOSListValKOSUnicodeString pieces;
  const std::u16string_view text(iText.Units());
  const std::u16string_view sep(iSeparator.Units());
  if (text.empty()) return pieces;
  if (sep.empty()) {
    pieces.Append(iText);
    return pieces;
  }
  // Empty pieces are kept: "a,,b" at "," gives "a", "" and "b", and "a," gives "a" and "". In the
  // second case from equals the text length, which substr accepts.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    if (at == std::u16string_view::npos) {
      pieces.Append(KOSUnicodeString(text.substr(from)));
      return pieces;
    }
    pieces.Append(KOSUnicodeString(text.substr(from, at - from)));
    from = at + sep.size();
  }
}

}  // namespace HLM
