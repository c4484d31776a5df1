#include "KOSQVXUrlHelper.h"

#include <string_view>

namespace {

// The characters that are escaped. Each replacement writes only "%" and
// hexadecimal digits, which no later one touches, so one pass gives the
// result of replacing "%" first and then each character in turn.
constexpr std::u16string_view kEscaped = u"% !\"#$&()*+,./:;<=>?@[\\]^'{|}~";

}  // namespace

const KOSQVXUrlHelper& KOSQVXUrlHelper::s()
{
  static const KOSQVXUrlHelper sHelper;
  return sHelper;
}

KOSUnicodeString KOSQVXUrlHelper::Escape(const KOSUnicodeString& iText)
{
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  const std::u16string_view units = iText.Units();
  std::u16string out;
  out.reserve(units.size());
  for (char16_t c : units) {
    if (c < 0x80 && kEscaped.find(c) != std::u16string_view::npos) {
      out += u'%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += c;
    }
  }
  return KOSUnicodeString(std::move(out));
}
