#pragma once

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Percent-escaping of URL texts, and the search strings of URL parsing. The
// singleton is made on first use and read-only after; any thread.
class KOSQVX_EXPORT KOSQVXUrlHelper {
 public:
  static const KOSQVXUrlHelper& s();

  // A copy of iText with "%" and each reserved ASCII character as "%XX"
  // (upper-case digits); letters, digits, "-", "_" and non-ASCII characters
  // stay as they are. The apostrophe gives "%27".
  static KOSUnicodeString Escape(const KOSUnicodeString& iText);

  const KOSUnicodeString _slash{u"/"};
  const KOSUnicodeString _colon{u":"};
  const KOSUnicodeString _at{u"@"};
  const KOSUnicodeString _question{u"?"};
  const KOSUnicodeString _ampersand{u"&"};
  const KOSUnicodeString _equal{u"="};
  const KOSUnicodeString _backslash{u"\\"};
  const KOSUnicodeString _space{u" "};

  KOSQVXUrlHelper(const KOSQVXUrlHelper&) = delete;
  KOSQVXUrlHelper& operator=(const KOSQVXUrlHelper&) = delete;

 private:
  KOSQVXUrlHelper() = default;
};
