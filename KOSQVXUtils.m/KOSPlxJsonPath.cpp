/*
 * Resolves a textual path such as $['a'][2] against a JSON object or array and returns the item it
 * points at. Both public Read overloads wrap their container in an item and hand it to _Read,
 * which checks the syntax, has _ParsePathElements turn the path into steps, then applies them in
 * order, each to the result of the one before. A step is either a key looked up in an object or an
 * index looked up in an array.
 */
#include "KOSPlxJsonPath.h"

#include <charconv>
#include <string>

#include "KOSFatalCheck.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxRegex.h"
#include "KOSQvxAsserts.h"

namespace {

const KOSUnicodeString& OpenBracket()
{
  static const KOSUnicodeString text("[");
  return text;
}

const KOSUnicodeString& CloseBracket()
{
  static const KOSUnicodeString text("]");
  return text;
}

// A decimal text that fits an int; anything else (overflow included) fails.
bool ToIndex(const KOSUnicodeString& iDigits, int& oIndex)
{
  const std::string text = iDigits.ConvertToUTF8();
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that does not belong to the number, so comparing at
  // with end is what rejects a text such as 12a. oIndex may hold 12 by then, so it counts only
  // when true is returned.
  const auto [at, ec] = std::from_chars(text.data(), end, oIndex);
  return ec == std::errc() && at == end;
}

}  // namespace

// The container is fetched into a local before oOutput is written, so both arguments may be the
// same item, as they are in _Read. An input of the wrong kind gives KOS_E_WRONG_KIND, while a
// failed lookup passes on the container's own code.
HRESULT KOSPlxJsonPathElement::Read(const KOSPlxJsonItem& iInput, KOSPlxJsonItem& oOutput) const
{
  switch (_kind) {
    case eUndefined:
      return E_INVALIDARG;
    case eKey: {
      KOSPlxJsonObject object;
      HRESULT hr = iInput.GetJsonObject(object);
      if (FAILED(hr)) {
        __QvxAssertionFailed(__FILE__, __LINE__);
        return KOS_E_WRONG_KIND;
      }
      hr = object.GetJsonItem(KOSPlxKeyString(_name), oOutput);
      if (FAILED(hr)) __QvxAssertionFailed(__FILE__, __LINE__);
      return FAILED(hr) ? hr : S_OK;
    }
    case eIndex: {
      KOSPlxJsonArray array;
      HRESULT hr = iInput.GetJsonArray(array);
      if (FAILED(hr)) {
        __QvxAssertionFailed(__FILE__, __LINE__);
        return KOS_E_WRONG_KIND;
      }
      hr = array.GetJsonItem(_index, oOutput);
      if (FAILED(hr)) __QvxAssertionFailed(__FILE__, __LINE__);
      return FAILED(hr) ? hr : S_OK;
    }
    default:
      KOS_FATAL_CHECK(0);
      return E_UNEXPECTED;
  }
}

bool KOSPlxJsonPath::IsJsonPath(const KOSUnicodeString& iPath)
{
  KOSPlxRegex syntax;
  if (FAILED(syntax.Compile(KOSUnicodeString("^/$(/[(('[^']+')|([0-9]+))/])+$"), KOSPlxRegex::kDialect))) return false;
  return syntax.Match(iPath) == S_OK;
}

HRESULT KOSPlxJsonPath::Read(const KOSPlxJsonObject& iObject, const KOSUnicodeString& iPath, KOSPlxJsonItem& oOut)
{
  return _Read(KOSPlxJsonItem(iObject), iPath, oOut);
}

HRESULT KOSPlxJsonPath::Read(const KOSPlxJsonArray& iArray, const KOSUnicodeString& iPath, KOSPlxJsonItem& oOut)
{
  return _Read(KOSPlxJsonItem(iArray), iPath, oOut);
}

HRESULT KOSPlxJsonPath::_Read(const KOSPlxJsonItem& iItem, const KOSUnicodeString& iPath, KOSPlxJsonItem& oOut)
{
  if (!IsJsonPath(iPath)) return E_INVALIDARG;
  KOSPlxArray<KOSPlxJsonPathElement> steps;
  HRESULT hr = _ParsePathElements(iPath, steps);
  if (FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return hr;
  }
  KOSPlxJsonItem current(iItem);
  for (const KOSPlxJsonPathElement& step : steps) {
    hr = step.Read(current, current);
    if (FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__);
      return hr;
    }
  }
  // oOut is written only once all steps have succeeded; a failure leaves it untouched.
  oOut = current;
  return S_OK;
}

HRESULT KOSPlxJsonPath::_ParsePathElements(const KOSUnicodeString& iPath, KOSPlxArray<KOSPlxJsonPathElement>& oSteps)
{
  KOSPlxRegex quoted, digits;
  if (FAILED(quoted.Compile(KOSUnicodeString("'([^']+)'"), KOSPlxRegex::kDialect)) ||
      FAILED(digits.Compile(KOSUnicodeString("([0-9]*)"), KOSPlxRegex::kDialect)))
    return E_UNEXPECTED;
  int p = iPath.SearchSubString(OpenBracket(), 0);
  while (p > 0) {
    const int e = iPath.SearchSubString(CloseBracket(), p);
    if (e < 0) return E_INVALIDARG;
    // In $['a'] the brackets stand at 1 and 5, so SubString(2, 3) yields 'a' with its quotes,
    // which tell a key from an index.
    const KOSUnicodeString content = iPath.SubString(p + 1, e - p - 1);
    KOSPlxRegexGroups groups;
    int index = 0;
    if (quoted.Match(content, groups) == S_OK) oSteps.Append(KOSPlxJsonPathElement(groups.Get(1)));
    else if (digits.Match(content) == S_OK) {
      if (ToIndex(content, index)) oSteps.Append(KOSPlxJsonPathElement(index));
    } else
      return E_INVALIDARG;
    p = iPath.SearchSubString(OpenBracket(), e);
  }
  return S_OK;
}
