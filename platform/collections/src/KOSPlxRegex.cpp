// Compiles patterns of a dialect that escapes with "/" into PCRE2 and matches them against whole
// texts in UTF-8. Compile runs Translate, then stores the code and a match context carrying the
// limits; the Match overloads hand both to RunMatch, which uses fresh match data for each call and
// turns PCRE2 results into codes. A mismatch is S_FALSE, which is a success code, so callers must
// compare with S_OK.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "KOSPlxRegex.h"

#include <pcre2.h>

namespace {

// Steps of one match before it gives up; PCRE2's own default, so that usual
// patterns behave as usual while a runaway backtracking ends in a code.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

// GetUTF8 returns a reference, so a bad index needs a string that outlives the call.
const std::string kEmpty;

// Fills oOut and oSet (both or neither) with the groups of a match.
HRESULT RunMatch(pcre2_code* iCode, pcre2_match_context* iContext, std::string_view iText,
                 std::vector<std::string>* oOut, std::vector<bool>* oSet)
{
  // There is no code before a successful Compile, after a failed one, or once the object has been
  // moved from.
  if (!iCode) return E_UNEXPECTED;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(iCode, nullptr);
  if (!data) return E_OUTOFMEMORY;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(iText.data());
  int rc = pcre2_match(iCode, subject, iText.size(), 0, 0, data, iContext);
  // The JIT's own stack is small; a deep match goes again without it, still
  // under the same limits.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = pcre2_match(iCode, subject, iText.size(), 0, PCRE2_NO_JIT, data, iContext);
  HRESULT hr;
  if (rc >= 0) {
    hr = S_OK;
    if (oOut) {
      // Pair 0 is the whole match. For the PCRE pattern (a)|(b) on "b" the count is 3: entries 0
      // and 2 hold "b", while 1 stays empty and unset.
      const uint32_t count = pcre2_get_ovector_count(data);
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
      oOut->assign(count, std::string());
      oSet->assign(count, false);
      for (uint32_t i = 0; i < count; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        (*oSet)[i] = true;
        (*oOut)[i].assign(iText.data() + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
      }
    }
  } else if (rc == PCRE2_ERROR_NOMATCH) {
    // The output vectors keep their earlier contents here and on errors, so they describe this
    // text only after S_OK.
    hr = S_FALSE;
  } else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
             rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    hr = KOS_E_REGEX_MATCH_LIMIT;
  } else if (rc == PCRE2_ERROR_NOMEMORY) {
    hr = E_OUTOFMEMORY;
  } else {
    hr = E_FAIL;
  }
  pcre2_match_data_free(data);
  return hr;
}

}  // namespace

const std::string& KOSPlxRegexGroups::GetUTF8(int i) const
{
  return i >= 0 && i < GetCount() ? _groups[static_cast<std::size_t>(i)] : kEmpty;
}

KOSPlxRegex::~KOSPlxRegex() { Free(); }

KOSPlxRegex::KOSPlxRegex(KOSPlxRegex&& ioOther) noexcept
    : _code(ioOther._code), _context(ioOther._context), _error(std::move(ioOther._error))
{
  // Cleared so that the other object's destructor does not free the same handles again.
  ioOther._code = nullptr;
  ioOther._context = nullptr;
}

KOSPlxRegex& KOSPlxRegex::operator=(KOSPlxRegex&& ioOther) noexcept
{
  if (this != &ioOther) {
    Free();
    _code = ioOther._code;
    _context = ioOther._context;
    _error = std::move(ioOther._error);
    ioOther._code = nullptr;
    ioOther._context = nullptr;
  }
  return *this;
}

// PCRE2 accepts null in both calls, so this may run repeatedly or on an object that was never
// compiled.
void KOSPlxRegex::Free()
{
  pcre2_code_free(_code);
  pcre2_match_context_free(_context);
  _code = nullptr;
  _context = nullptr;
}

// Here "/" escapes the next character and a backslash is plain text: a/.b becomes a\.b, and a\b
// becomes a\\b. Working by bytes is enough, since neither sign occurs inside a multi-byte UTF-8
// sequence.
HRESULT KOSPlxRegex::Translate(std::string_view iPattern, std::string& oPcre)
{
  oPcre.clear();
  oPcre.reserve(iPattern.size() + 8);
  for (std::size_t i = 0; i < iPattern.size(); ++i) {
    const char c = iPattern[i];
    if (c == '/') {
      if (i + 1 == iPattern.size()) return E_INVALIDARG;
      oPcre.push_back('\\');
      oPcre.push_back(iPattern[++i]);
    } else if (c == '\\') {
      oPcre += "\\\\";
    } else {
      oPcre.push_back(c);
    }
  }
  return S_OK;
}

HRESULT KOSPlxRegex::Compile(const KOSUnicodeString& iPattern, int iFlags)
{
  // The old pattern goes first, so after a failed Compile the object has none and Match returns
  // E_UNEXPECTED.
  Free();
  _error = KOSUnicodeString();
  if (iFlags != kDialect) {
    _error = KOSUnicodeString("unknown flags");
    return E_INVALIDARG;
  }
  std::string pcre;
  if (FAILED(Translate(iPattern.ConvertToUTF8(), pcre))) {
    _error = KOSUnicodeString("\"/\" at the end of the pattern");
    return E_INVALIDARG;
  }
  int code = 0;
  PCRE2_SIZE offset = 0;
  // Anchoring at both ends makes the pattern cover the whole text, so ab does not match "abc".
  // Invalid UTF-8 in a text does not fail the call, and \C, which could split a character, is
  // refused.
  const uint32_t options =
      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_NEVER_BACKSLASH_C;
  _code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pcre.data()), pcre.size(), options, &code, &offset, nullptr);
  if (!_code) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(code, text, sizeof text);
    _error = KOSUnicodeString(std::string(reinterpret_cast<const char*>(text)) + " at offset " +
                              std::to_string(offset));
    return E_INVALIDARG;
  }
  _context = pcre2_match_context_create(nullptr);
  if (!_context) {
    Free();
    return E_OUTOFMEMORY;
  }
  pcre2_set_match_limit(_context, kMatchLimit);
  pcre2_set_depth_limit(_context, kDepthLimit);
  pcre2_set_heap_limit(_context, kHeapLimitKiB);
  pcre2_jit_compile(_code, PCRE2_JIT_COMPLETE);  // without a JIT the interpreter runs
  return S_OK;
}

// The whole match is not counted: (a)(b) gives 2, though RunMatch fills 3 entries. Without a
// pattern the result is 0.
int KOSPlxRegex::GetGroupCount() const
{
  uint32_t count = 0;
  if (_code) pcre2_pattern_info(_code, PCRE2_INFO_CAPTURECOUNT, &count);
  return static_cast<int>(count);
}

HRESULT KOSPlxRegex::Match(const KOSUnicodeString& iText) const
{
  return RunMatch(_code, _context, iText.ConvertToUTF8(), nullptr, nullptr);
}

HRESULT KOSPlxRegex::Match(const KOSUnicodeString& iText, KOSPlxRegexGroups& oGroups) const
{
  // RunMatch copies the groups into strings, so the temporary UTF-8 text need not outlive this
  // call.
  return Match(KOSPlxUTF8String(iText), &oGroups);
}

HRESULT KOSPlxRegex::Match(const KOSPlxUTF8String& iText, KOSPlxRegexGroups* oGroups) const
{
  if (!oGroups) return RunMatch(_code, _context, iText.view(), nullptr, nullptr);
  return RunMatch(_code, _context, iText.view(), &oGroups->_groups, &oGroups->_set);
}
