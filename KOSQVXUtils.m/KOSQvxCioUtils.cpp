/*
 * Derives stream identifiers from a resource's path, stamp and late type, and builds URLs whose
 * names carry them. CreateStreamId and CreateURLPatternAndStreamId share _ComputeStreamId, which
 * hashes the joined text with SHA-256 after replacing a broda path by its canonical form; when it
 * fails, both leave the caller's outputs untouched. The URL also holds the site key encoded by
 * _ScrambleUrl, which _UnScrambleUrl reverses. Text buffers and the last encoded site are kept per
 * thread, so they need no lock. Uint2Uuid and Uuid2Uint stand apart and pack an integer into a
 * UUID and back.
 */
#include "KOSQvxCioUtils.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "KOSFatalCheck.h"
#include "KOSIntSHA_256.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxBase64Converter.h"
#include "KOSVVSBrodaServicesAccess.h"

namespace {

const KOSPlxKeyString& BrodaProtocol()
{
  static const KOSPlxKeyString sBroda("broda");
  return sBroda;
}

// Copies each unit as one byte and collects the bits of all units in high; below 0x80 everything
// was ASCII and the copy is already UTF-8. One unit such as 0xE9 makes the function drop the copy
// and convert the whole text.
void AppendUTF8(std::string& ioText, const KOSUnicodeString& iUnits)
{
  const std::u16string_view units = iUnits.Units();
  const std::size_t at = ioText.size();
  ioText.resize(at + units.size());
  char* out = ioText.data() + at;
  char16_t high = 0;
  for (char16_t c : units) {
    high |= c;
    *out++ = static_cast<char>(c);
  }
  if (high < 0x80) return;
  // Not all ASCII: the whole conversion instead.
  ioText.resize(at);
  ioText += iUnits.ConvertToUTF8();
}

}  // namespace

HRESULT KOSQvxCioUtils::_TreatBrodaUrl(KOSUnicodeString& ioPath)
{
  KOSUnicodeString canonical;
  const HRESULT hr = KOSVVSBrodaServicesAccess::GetBrodaCanonicalUrl(ioPath, canonical);
  // An empty canonical URL counts as a failure too, and ioPath then keeps its old value.
  if (FAILED(hr) || canonical.IsEmpty()) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_BRODA_001",
                     [&] { return "Impossible to get canonical broda url of : " + ioPath.ConvertToUTF8(); });
    return E_FAIL;
  }
  ioPath = canonical;
  return hr;
}

HRESULT KOSQvxCioUtils::_ComputeStreamId(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType,
                                         unsigned int iWMStamp, KOSQvxStreamId& oStreamId)
{
  const KOSUnicodeString* path = &iUrl.GetPath();
  KOSUnicodeString canonical;
  if (iUrl.GetProtocol() == BrodaProtocol()) {
    // The canonical form goes into a local copy because iUrl must not change.
    canonical = *path;
    const HRESULT hr = _TreatBrodaUrl(canonical);
    if (FAILED(hr)) return hr;
    path = &canonical;
  }
  // Every UTF-8 byte of the text is hashed, so non-ASCII paths keep their tail.
  // The text is built in a buffer the thread keeps, so that an identifier
  // costs no allocation.
  thread_local std::string text;
  text.clear();
  AppendUTF8(text, *path);
  // The hashed text is path, decimal stamp, late type: "/a", 12 and "x" give "/a12x". Another
  // order or number format would change the identifiers.
  char stamp[16];
  text.append(stamp, std::to_chars(stamp, stamp + sizeof stamp, iWMStamp).ptr);
  AppendUTF8(text, iLateType);
  std::uint32_t words[8];
  KOSIntSHA_256(text.data(), text.size(), words);
  // Shifting writes each word low byte first, whatever the machine's byte order: 0x01020304
  // becomes 04 03 02 01.
  for (int w = 0; w < 8; ++w)
    for (int b = 0; b < 4; ++b) oStreamId._bytes[4 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
  return S_OK;
}

HRESULT KOSQvxCioUtils::CreateStreamId(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType,
                                       unsigned int iWMStamp, KOSQvxStreamId* oStreamId)
{
  KOSPlxPerfProbe probe("KOSQvxCioUtils::CreateStreamId");
  if (oStreamId == nullptr) KOSFatalCheckFailed("oStreamId != NULL", __FILE__, __LINE__);
  KOSQvxStreamId id;
  const HRESULT hr = _ComputeStreamId(iUrl, iLateType, iWMStamp, id);
  if (FAILED(hr)) return hr;
  *oStreamId = id;
  return S_OK;
}

HRESULT KOSQvxCioUtils::CreateURLPatternAndStreamId(const KOSQvxResourceReference& iReference, KOSVVSUrl& oPattern,
                                                    KOSQvxStreamId* oStreamId)
{
  KOSPlxPerfProbe probe("KOSQvxCioUtils::CreateURLPatternAndStreamId");
  if (oStreamId == nullptr) KOSFatalCheckFailed("oStreamId != NULL", __FILE__, __LINE__);
  const KOSVVSUrl& url = iReference.GetVVSUrl();
  KOSQvxStreamId id;
  const HRESULT hr =
      _ComputeStreamId(url, iReference.GetLateType(), static_cast<unsigned int>(iReference.GetWMStamp()), id);
  if (FAILED(hr)) return hr;

  // The scrambled key of the last site this thread met: keys are interned and
  // never change, and a thread meets few sites.
  thread_local bool scrambled = false;
  thread_local KOSPlxKeyString lastSite, lastScrambled;
  // The flag covers the first call, when a default-made lastSite might match a key that was never
  // encoded. lastSite is set after lastScrambled, so an exception while encoding leaves the old
  // pair matched.
  if (!scrambled || lastSite != url.GetKey()) {
    lastScrambled = KOSPlxKeyString(_ScrambleUrl(url.GetKey().GetString()));
    lastSite = url.GetKey();
    scrambled = true;
  }
  // The name is the identifier's Base64 text with "/" as "_", "#", then the late type.
  thread_local std::string base64;
  KOSQvxBase64Converter::BytesToBase64String(id._bytes, KOSQvxStreamId::kSize, base64);
  const std::u16string_view lateType = iReference.GetLateType().Units();
  std::u16string name;
  name.reserve(base64.size() + 1 + lateType.size());
  for (char c : base64) name.push_back(c == '/' ? u'_' : static_cast<char16_t>(c));
  name.push_back(u'#');
  name += lateType;
  oPattern = KOSVVSUrl(url.GetProtocol(), lastScrambled, KOSUnicodeString(std::move(name)));
  *oStreamId = id;
  return S_OK;
}

// The value fills the first four bytes, high byte first, and the rest are zero: 0x01020304 gives
// 01 02 03 04.
void KOSQvxCioUtils::Uint2Uuid(const unsigned int& iValue, KOSUuid& oUuid)
{
  KOSUuid::Bytes bytes{};
  bytes[0] = static_cast<std::uint8_t>(iValue >> 24);
  bytes[1] = static_cast<std::uint8_t>(iValue >> 16);
  bytes[2] = static_cast<std::uint8_t>(iValue >> 8);
  bytes[3] = static_cast<std::uint8_t>(iValue);
  oUuid = KOSUuid(bytes);
}

HRESULT KOSQvxCioUtils::Uuid2Uint(const KOSUuid& iUuid, unsigned int& oValue)
{
  oValue = 0;
  const KOSUuid::Bytes& bytes = iUuid.GetBytes();
  // A nonzero byte past the fourth cannot come from Uint2Uuid, so the UUID is refused and oValue
  // stays 0.
  for (std::size_t i = 4; i < KOSUuid::kSize; ++i)
    if (bytes[i] != 0) return E_FAIL;
  // Each byte is made unsigned before the shift, since 0x80 << 24 does not fit a signed 32-bit
  // int.
  oValue = (unsigned(bytes[0]) << 24) | (unsigned(bytes[1]) << 16) | (unsigned(bytes[2]) << 8) | unsigned(bytes[3]);
  return S_OK;
}

KOSUnicodeString KOSQvxCioUtils::_ScrambleUrl(const KOSUnicodeString& iText)
{
  std::string bytes = iText.ConvertToUTF8();
  bytes.resize(std::strlen(bytes.c_str()));  // up to the first zero, as a C text
  std::string text;
  KOSQvxBase64Converter::BytesToBase64String(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                             text);
  std::replace(text.begin(), text.end(), '/', '_');
  return KOSUnicodeString(text);
}

KOSUnicodeString KOSQvxCioUtils::_UnScrambleUrl(const KOSUnicodeString& iText)
{
  std::string text = iText.ConvertToUTF8();
  std::replace(text.begin(), text.end(), '_', '/');
  _SEQUENCE_octet bytes;
  KOSQvxBase64Converter::Base64StringToSequence(text.c_str(), text.size(), bytes);
  KOSUnicodeString plain;
  plain.BuildFromUTF8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return plain;
}
