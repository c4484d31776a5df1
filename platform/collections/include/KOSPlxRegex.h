#pragma once

#include <string>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxUTF8String.h"
#include "KOSUnicodeString.h"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

// The match gave up at its step limit: the answer is unknown, not "no match".
inline constexpr HRESULT KOS_E_REGEX_MATCH_LIMIT = KOSMakeHR(0x8004AF50u);

// The groups of one successful match; group 0 is the whole text.
class KOSPlxRegexGroups {
 public:
  int GetCount() const { return static_cast<int>(_groups.size()); }
  // Whether group i took part in the match (an unset group reads as empty).
  bool IsSet(int i) const { return i >= 0 && i < GetCount() && _set[static_cast<std::size_t>(i)]; }
  KOSUnicodeString Get(int i) const { return KOSUnicodeString(std::string_view(GetUTF8(i))); }
  const std::string& GetUTF8(int i) const;

 private:
  friend class KOSPlxRegex;
  std::vector<std::string> _groups;
  std::vector<bool> _set;
};

// A compiled regular expression of the collections library's dialect: "/"
// escapes the next character where common syntaxes write a backslash ("/d" a
// digit, "/(" a literal parenthesis, "//" a slash), and a backslash is an
// ordinary character. Matching is always of the whole text, with a step limit.
// Compile once, then any number of threads may call Match at the same time;
// Compile itself must not race with other calls.
class KOSPlxRegex {
 public:
  // The only flag: the "/" dialect above, UTF-8 texts, case-sensitive, ASCII
  // classes ("/d" is [0-9], "/s" ASCII white space).
  static constexpr int kDialect = 1;

  KOSPlxRegex() = default;
  ~KOSPlxRegex();
  KOSPlxRegex(KOSPlxRegex&& ioOther) noexcept;
  KOSPlxRegex& operator=(KOSPlxRegex&& ioOther) noexcept;
  KOSPlxRegex(const KOSPlxRegex&) = delete;
  KOSPlxRegex& operator=(const KOSPlxRegex&) = delete;

  // Compiles iPattern with iFlags (1): S_OK, or E_INVALIDARG for another flag
  // or a bad pattern (GetErrorText says why and where). A failed compile
  // leaves no pattern.
  HRESULT Compile(const KOSUnicodeString& iPattern, int iFlags);
  bool IsCompiled() const { return _code != nullptr; }
  // Capturing groups of the pattern, 0 when none or not compiled.
  int GetGroupCount() const;
  const KOSUnicodeString& GetErrorText() const { return _error; }

  // Whole-text match: S_OK when the whole of iText matches (oGroups filled),
  // S_FALSE when it does not, KOS_E_REGEX_MATCH_LIMIT when the step limit was
  // reached first, E_UNEXPECTED when nothing is compiled, E_FAIL otherwise.
  // Invalid UTF-8 in a UTF-8 text never matches a character class or dot.
  HRESULT Match(const KOSUnicodeString& iText) const;
  HRESULT Match(const KOSUnicodeString& iText, KOSPlxRegexGroups& oGroups) const;
  HRESULT Match(const KOSPlxUTF8String& iText, KOSPlxRegexGroups* oGroups = nullptr) const;

  // The dialect pattern written in PCRE2's syntax: S_OK, or E_INVALIDARG for
  // a "/" that ends the pattern.
  static HRESULT Translate(std::string_view iPattern, std::string& oPcre);

 private:
  void Free();

  pcre2_real_code_8* _code = nullptr;              // read-only once compiled
  pcre2_real_match_context_8* _context = nullptr;  // the limits, read-only once made
  KOSUnicodeString _error;
};
