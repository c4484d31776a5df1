// Byte buffers in the JSON containers: kept as Base64 or hexadecimal text in a
// string, or as a byte-buffer variant.

#include <cstdlib>

#include "KOSPlxBase64.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSQVXBinaryHelpers.h"
#include "KOSQVXPlxHelpers.h"
#include "KOSQvxAsserts.h"

namespace {

constexpr const char* kEncodingExpected =
    "***ERROR*** KOSPlxJsonArray::GetBinary() - iEncodingExpected != KOSPlxJsonEncoding::eString";
constexpr const char* kFormatNotSupported = "***ERROR*** KOSPlxJsonObject::PutBinary() - Format is not supported";
constexpr const char* kEncodingNotSupported = "***ERROR*** KOSPlxJsonObject::PutBinary() - Encoding is not supported";

// A function-local static, so the reference handed out stays valid and the buffer is built on
// first use.
const KOSBinary& EmptyBuffer()
{
  static const KOSBinary empty;
  return empty;
}

// Handed to the conversion as the text to use when the bytes cannot be turned into a string.
const KOSUnicodeString& PutFallback()
{
  static const KOSUnicodeString text("***ERROR*** KOSPlxJsonObject::PutBinary() - Cannot convert KOSBinary into a string");
  return text;
}

// Steps 2 to 5 of a read, on the value already found.
HRESULT DecodeValue(const KOSPlxAny& iValue, KOSBinary& oBytes, int iFormat,
                    KOSPlxJsonEncoding::eEncodingForBinary iEncoding, const KOSBinary& iFallback)
{
  // Reads work on text alone: another expected encoding gives E_FAIL and a value of another kind
  // gives E_UNEXPECTED. Both leave oBytes as it was.
  if (iEncoding != KOSPlxJsonEncoding::eString) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kEncodingExpected));
    return E_FAIL;
  }
  if (iValue.GetKind() != KOSPlxKind::String) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  KOSUnicodeString text;
  const HRESULT hr = KOSQVXPlxHelpers::GetString(iValue, text, 1);
  if (FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return hr;
  }
  // Convert returns no status, so S_OK follows even when its result is iFallback. Callers that
  // need to notice unconvertible text must pass a fallback they can recognize.
  oBytes = KOSQVXBinaryHelpers::Convert(text, static_cast<unsigned int>(iFormat), iFallback);
  return S_OK;
}

// The value that the appending and keyed PutBinary store; false (reported)
// when nothing is to be stored.
bool EncodeValue(const KOSBinary& iBytes, int iFormat, KOSPlxJsonEncoding::eEncodingForBinary iEncoding,
                 KOSPlxAny& oValue)
{
  switch (iEncoding) {
    case KOSPlxJsonEncoding::eString:
      // Whatever Convert returns is stored, the fallback text included, so this branch always
      // reports success.
      oValue = KOSPlxAny(KOSQVXBinaryHelpers::Convert(iBytes, static_cast<unsigned int>(iFormat), PutFallback()));
      return true;
    case KOSPlxJsonEncoding::eBinary:
      // The byte-buffer form accepts format 64 alone; 16, which is valid for text, is refused here
      // and nothing is stored.
      if (iFormat != 64) {
        __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kFormatNotSupported));
        return false;
      }
      return SUCCEEDED(KOSQVXPlxHelpers::SetBinary(oValue, iBytes));
  }
  // Reached when iEncoding is neither of the two cases above.
  __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kEncodingNotSupported));
  return false;
}

}  // namespace

HRESULT KOSPlxJsonArray::GetBinary(int iPosition, KOSBinary& oBytes, int iFormat,
                                   KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const
{
  const KOSPlxAny* element = _value.At(iPosition);
  // A position without an element raises an assertion here, besides the error code.
  if (!element) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_INVALIDARG;
  }
  return DecodeValue(*element, oBytes, iFormat, iEncodingExpected, EmptyBuffer());
}

HRESULT KOSPlxJsonObject::GetBinary(const KOSPlxKeyString& iKey, KOSBinary& oBytes, int iFormat,
                                    KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  // A missing key is an ordinary outcome and returns quietly, unlike a bad position in the array.
  if (!value) return E_FAIL;
  return DecodeValue(*value, oBytes, iFormat, iEncodingExpected, EmptyBuffer());
}

KOSBinary KOSPlxJsonObject::OptBinary(const KOSPlxKeyString& iKey, int iFormat,
                                      KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const
{
  return OptBinary(iKey, EmptyBuffer(), iFormat, iEncodingExpected);
}

KOSBinary KOSPlxJsonObject::OptBinary(const KOSPlxKeyString& iKey, const KOSBinary& iDefault, int iFormat,
                                      KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  if (!value) return iDefault;
  KOSBinary bytes;
  // iDefault serves twice: as the conversion's fallback inside DecodeValue, and as the answer when
  // DecodeValue fails. A missing key, a value of the wrong kind and unconvertible text therefore
  // lead to the same result, though the wrong kind also asserts.
  return FAILED(DecodeValue(*value, bytes, iFormat, iEncodingExpected, iDefault)) ? iDefault : bytes;
}

KOSPlxJsonObject& KOSPlxJsonObject::PutBinary(const KOSPlxKeyString& iKey, const KOSBinary& iBytes, int iFormat,
                                              KOSPlxJsonEncoding::eEncodingForBinary iEncoding)
{
  KOSPlxAny value;
  // When encoding fails the map is not touched, so a value already under iKey survives.
  if (EncodeValue(iBytes, iFormat, iEncoding, value)) _value.MapSetValue(iKey, std::move(value));
  return *this;
}

KOSPlxJsonArray& KOSPlxJsonArray::PutBinary(const KOSBinary& iBytes, int iFormat,
                                            KOSPlxJsonEncoding::eEncodingForBinary iEncoding)
{
  KOSPlxAny value;
  // A failed encoding appends nothing, so later elements take the position this one would have
  // had.
  if (EncodeValue(iBytes, iFormat, iEncoding, value)) _value.Append(std::move(value));
  return *this;
}

// Stores text in each accepted case: iFormat alone selects Base64 for 64 or hexadecimal for 16.
// Another format leaves the array unchanged.
KOSPlxJsonArray& KOSPlxJsonArray::PutBinary(int iPosition, const KOSBinary& iBytes, int iFormat,
                                            KOSPlxJsonEncoding::eEncodingForBinary /*iEncoding*/)
{
  KOSUnicodeString text;
  if (iFormat == 64) {
    char* base64 = KOSPlx::BytesToBase64(iBytes.GetData(), iBytes.GetLength());
    if (!base64) {
      // Too many bytes to encode.
      __QvxAssertionFailed(__FILE__, __LINE__);
      return *this;
    }
    text = KOSUnicodeString(base64);
    // The encoder hands over a buffer that must go back through std::free, and only after text has
    // been built from it.
    std::free(base64);
  } else if (iFormat == 16) {
    text = KOSQVXBinaryHelpers::GetHexaName(iBytes);
  } else {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(kFormatNotSupported));
    return *this;
  }
  // The usual position rule applies: -1 appends, and a position out of range stores nothing.
  return _AppendOrInsertAtIndex(KOSPlxAny(text), iPosition);
}
