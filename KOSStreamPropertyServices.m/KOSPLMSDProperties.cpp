#include "KOSPLMSDProperties.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSNuxTraceMessage.h"
#include "KOSNuxXmlElement.h"
#include "KOSPlxAtoInt64.h"
#include "KOSPlxErrorStream.h"
#include "KOSPlxLogError.h"
#include "KOSPlxRegex.h"
#include "KOSQvsXmlTraces.h"

namespace {

constexpr KOSUnicodeChar kQuote = u'\'';
constexpr KOSUnicodeChar kDoubleQuote = u'"';

bool EnvIntNonZero(const char* iName)
{
  const char* text = KOSGetEnv(iName);
  if (!text || !*text) return false;
  std::int64_t value = 0;
  if (FAILED(omxatoint64(text, value))) return false;
  return value != 0;
}

bool EnvSet(const char* iName) { return KOSGetEnv(iName) != nullptr; }

bool NoSoeTmpActivation()
{
  static const bool value = EnvSet("NO_NUX_TMP_SOE_ACTIVATION");
  return value;
}

bool QuoteCheckEnabled()
{
  static const bool value = EnvSet("ENABLE_SD_UNMARSHALLING_QUOTE_CHECK");
  return value;
}

// Warnings of ToInt that still may be written; shared by every thread.
std::atomic<int> gToIntWarningsLeft{15};

struct Templates {
  KOSPlxKeyValueBlock one_part, two_cgr, one_cgr, one_data;
  KOSPlxKeyString f1, f2;
  KOSPlxKeyString part{"KOSPart"}, cgr{"cgr"}, data{"KOSData"};
};

KOSPlxKeyValueBlock TwoKeyBlock(const KOSPlxKeyString& iFormat, const KOSUnicodeString& iLateType)
{
  KOSPlxKeyValueBlock block;
  block.Reserve(9);
  block.SetValueAndMask(sd_keys().Format, KOSPlxAny(iFormat), 0, 0);
  block.SetValueAndMask(sd_keys().LateType, KOSPlxAny(iLateType), 0, 0);
  return block;
}

const Templates& GetTemplates()
{
  static const Templates t = [] {
    Templates r;
    r.f1 = KOSPLMSDProperties::BuildFormat(1);
    r.f2 = KOSPLMSDProperties::BuildFormat(2);
    r.one_part = TwoKeyBlock(r.f1, r.part.GetString());
    r.two_cgr = TwoKeyBlock(r.f2, r.cgr.GetString());
    r.one_cgr = TwoKeyBlock(r.f1, r.cgr.GetString());
    r.one_data = TwoKeyBlock(r.f1, r.data.GetString());
    return r;
  }();
  return t;
}

const KOSPlxRegex& SDPattern()
{
  static const KOSPlxRegex regex = [] {
    KOSPlxRegex r;
    KOS_FATAL_CHECK(SUCCEEDED(r.Compile(KOSUnicodeString("^(SDANDURL/()?(.{4})/((.+)/)/s*$"), KOSPlxRegex::kDialect)));
    return r;
  }();
  return regex;
}

std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

KOSUnicodeString Quoted(const KOSUnicodeString& iText) { return KOSUnicodeString("'") + iText + KOSUnicodeString("'"); }

// Removes the quotes around iValue; false for an unpaired quote, or for an
// unquoted value when iRequired.
bool Unquote(const KOSUnicodeString& iValue, bool iRequired, KOSUnicodeString& oValue)
{
  const int n = iValue.GetLengthInChar();
  const KOSUnicodeChar first = n > 0 ? iValue[0] : 0;
  if (first == kQuote || first == kDoubleQuote) {
    if (n < 2 || iValue[n - 1] != first) return false;
    oValue = iValue.SubString(1, n - 2);
    return true;
  }
  if (iRequired) return false;
  oValue = iValue;
  return true;
}

KOSUnicodeString Join(const std::vector<KOSUnicodeString>& iTokens, std::size_t iFrom, std::size_t iTo)
{
  KOSUnicodeString out;
  for (std::size_t i = iFrom; i < iTo; ++i) {
    if (i > iFrom) out += KOSUnicodeString(",");
    out += iTokens[i];
  }
  return out;
}

void ReplaceAll(KOSUnicodeString& ioText, const char* iOld, const char* iNew)
{
  const std::u16string_view src = ioText.Units();
  const std::u16string oldU(KOSUnicodeString(iOld).Units()), newU(KOSUnicodeString(iNew).Units());
  if (src.find(oldU) == std::u16string::npos) return;
  std::u16string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = src.find(oldU, pos);
    if (hit == std::u16string::npos) break;
    out.append(src, pos, hit - pos);
    out += newU;
    pos = hit + oldU.size();
  }
  out.append(src, pos, std::u16string::npos);
  ioText = KOSUnicodeString(std::move(out));
}

int HexDigit(KOSUnicodeChar c)
{
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool PlainStampToInt(const KOSUnicodeString& iText, int& oValue)
{
  std::int64_t value = 0;
  if (FAILED(omxatoint64(U8(iText), value))) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVSMARSH01",
                     [&] { return "Invalid SD attribute int conversion: " + U8(iText); });
    oValue = 0;
    return false;
  }
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    KOSPlx::LogError(2, __FILE__, __LINE__, "QVSMARSH01",
                     [&] { return "Invalid SD property int range: " + U8(iText); });
    oValue = 0;
    return false;
  }
  oValue = static_cast<int>(value);
  return true;
}

// The leading decimal number of iText, if any.
bool LeadingNumber(const KOSUnicodeString& iText, long long& oValue)
{
  const int n = iText.GetLengthInChar();
  int i = 0;
  bool negative = false;
  if (i < n && (iText[i] == u'-' || iText[i] == u'+')) negative = iText[i++] == u'-';
  if (i >= n || iText[i] < u'0' || iText[i] > u'9') return false;
  long long v = 0;
  for (; i < n && iText[i] >= u'0' && iText[i] <= u'9'; ++i) {
    if (v < 1000000000000LL) v = v * 10 + (iText[i] - u'0');
  }
  oValue = negative ? -v : v;
  return true;
}

}  // namespace

const KOSPLMStreamDescriptorKeys& sd_keys()
{
  static const KOSPLMStreamDescriptorKeys keys;
  return keys;
}

bool IsStreamsOnEntityActivated()
{
  static const bool value = !EnvIntNonZero("NO_NUX_STREAMS_ON_ENTITIES");
  return value;
}

bool Md5OnStampActivated()
{
  static const bool value = !EnvIntNonZero("NO_NUX_MD5OnStamp");
  return value;
}

bool PersNameFix()
{
  static const bool value = !EnvSet("NoPersNameFix");
  return value;
}

// ---- Block access

KOSPlxAny KOSPLMSDProperties::GetProperty(const KOSPlxKeyString& iKey) const
{
  const KOSPlxAny* value = _block.Find(iKey);
  return value ? *value : KOSPlxAny();
}

HRESULT KOSPLMSDProperties::SetProperty(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue)
{
  _block.SetValueAndMask(iKey, iValue, 0, 0);
  return S_OK;
}

KOSUnicodeString KOSPLMSDProperties::_Text(const KOSPlxKeyString& iKey) const
{
  const KOSPlxAny* value = _block.Find(iKey);
  if (!value) return {};
  switch (value->GetKind()) {
    case KOSPlxKind::String: {
      KOSUnicodeString text;
      value->TryGetString(text);
      return text;
    }
    case KOSPlxKind::Identifier: {
      KOSPlxKeyString key;
      value->TryGetKeyString(key);
      return key.GetString();
    }
    case KOSPlxKind::Int: {
      int i = 0;
      value->TryGetInt(i);
      KOSUnicodeString text;
      text.BuildFromNum(i, "%d");
      return text;
    }
    default: return {};
  }
}

HRESULT KOSPLMSDProperties::GetPropertyAsString(const KOSPlxKeyString& iKey, bool iAllowEmpty,
                                                KOSUnicodeString& oValue) const
{
  const KOSPlxAny* value = _block.Find(iKey);
  if (value) {
    const int kind = value->GetKind();
    if (kind != KOSPlxKind::String && kind != KOSPlxKind::Identifier && kind != KOSPlxKind::Int) return E_FAIL;
    oValue = _Text(iKey);
  }
  if (!iAllowEmpty && oValue.IsEmpty()) return E_FAIL;
  return S_OK;
}

HRESULT KOSPLMSDProperties::GetPropertyAsInt(const KOSPlxKeyString& iKey, int& oValue) const
{
  const KOSPlxAny* value = _block.Find(iKey);
  if (!value) return E_INVALIDARG;
  const int kind = value->GetKind();
  if (kind == KOSPlxKind::Int) return value->TryGetInt(oValue);
  if (kind == KOSPlxKind::String || kind == KOSPlxKind::Identifier) {
    const KOSUnicodeString text = _Text(iKey);
    if (text.IsEmpty()) return S_FALSE;
    int converted = 0;
    if (!ToInt(text, converted)) return E_FAIL;
    oValue = converted;
    return S_OK;
  }
  return E_FAIL;
}

HRESULT KOSPLMSDProperties::GetPropertyAsInt64(const KOSPlxKeyString& iKey, long long& oValue) const
{
  const KOSPlxAny* value = _block.Find(iKey);
  if (!value) return E_FAIL;
  if (value->GetKind() == KOSPlxKind::Int) {
    int i = 0;
    value->TryGetInt(i);
    oValue = i;
    return S_OK;
  }
  if (value->GetKind() == KOSPlxKind::Int64) return value->TryGetInt64(oValue);
  return E_FAIL;
}

HRESULT KOSPLMSDProperties::GetSDFields(KOSPLMSDFields& oFields, const bool& iWithIntegers) const
{
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  HRESULT first = S_OK;
  auto step = [&](HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    return hr;
  };
  HRESULT last = S_OK;
  step(GetPropertyAsString(k.Format, false, oFields.Format));
  step(GetPropertyAsString(k.Role, true, oFields.Role));
  step(GetPropertyAsString(k.LateType, false, oFields.LateType));
  step(GetPropertyAsString(k.MarkStamp, !iWithIntegers, oFields.MarkStamp));
  step(GetPropertyAsString(k.SynchroStamp, !iWithIntegers, oFields.SynchroStamp));
  step(GetPropertyAsString(k.PersistencyType, true, oFields.PersistencyType));
  last = step(GetPropertyAsString(k.PersistencyName, true, oFields.PersistencyName));
  GetUrl(oFields.VvsUrl);
  if (iWithIntegers) {
    step(GetPropertyAsInt(k.MarkStamp, oFields.MarkStampInt));
    last = step(GetPropertyAsInt(k.SynchroStamp, oFields.SynchroStampInt));
  }
  return FAILED(first) ? first : last;
}

HRESULT KOSPLMSDProperties::GetSDKey(KOSPlxKeyString& oFormat, KOSUnicodeString& oRole,
                                     KOSUnicodeString& oPersistencyName) const
{
  oFormat = KOSPlxKeyString(_Text(sd_keys().Format));
  oRole = _Text(sd_keys().Role);
  oPersistencyName = _Text(sd_keys().PersistencyName);
  return S_OK;
}

// ---- URL

KOSPlxAny KOSPLMSDProperties::BuildAnyFromUrl(const KOSVVSUrl& iUrl)
{
  KOSPlxAny any;
  KOSPlxSR<KOSPlxSharable> holder(new KOSPLMSDUrlHolder(iUrl));
  any.SetObject(holder.get());
  return any;
}

HRESULT KOSPLMSDProperties::GetUrlFromAny(const KOSPlxAny& iValue, KOSVVSUrl& oUrl)
{
  const auto* holder = dynamic_cast<const KOSPLMSDUrlHolder*>(iValue.AsObject());
  if (!holder) return E_FAIL;
  oUrl = holder->GetUrl();
  return S_OK;
}

HRESULT KOSPLMSDProperties::SetUrl(const KOSVVSUrl& iUrl)
{
  if (!iUrl.IsSet()) return S_FALSE;
  _block.SetValueAndMask(sd_keys().VvsUrl, BuildAnyFromUrl(iUrl), 0, 0);
  return S_OK;
}

HRESULT KOSPLMSDProperties::SetUrl(const KOSUnicodeString& iUrl) { return SetUrl(KOSVVSUrl(iUrl)); }

HRESULT KOSPLMSDProperties::GetUrl(KOSVVSUrl& oUrl) const
{
  const KOSPlxAny* value = _block.Find(sd_keys().VvsUrl);
  return value ? GetUrlFromAny(*value, oUrl) : E_FAIL;
}

HRESULT KOSPLMSDProperties::GetUrl(KOSUnicodeString& oUrl) const
{
  KOSVVSUrl url;
  if (FAILED(GetUrl(url))) return E_FAIL;
  return url.ConvertToString(oUrl);
}

// ---- Blocks

KOSPlxKeyString KOSPLMSDProperties::BuildFormat(int iFormat)
{
  static const std::vector<KOSPlxKeyString> digits = [] {
    std::vector<KOSPlxKeyString> d;
    for (char c = '0'; c <= '9'; ++c) d.emplace_back(std::string(1, c));
    return d;
  }();
  if (iFormat >= 0 && iFormat <= 9) return digits[static_cast<std::size_t>(iFormat)];
  return KOSPlxKeyString(std::to_string(iFormat));
}

HRESULT KOSPLMSDProperties::BuildSDBlock(const KOSPlxKeyString& iFormat, const KOSUnicodeString& iRole,
                                         const KOSUnicodeString& iPersistencyName, const KOSUnicodeString& iLateType,
                                         const KOSUnicodeString& iPersistencyType, const KOSPlxAny& iMarkStamp,
                                         const KOSPlxAny& iSynchroStamp, int iIsLargeFile, long long iSize,
                                         KOSPlxKeyValueBlock& oBlock)
{
  const Templates& t = GetTemplates();
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  KOSPlxKeyValueBlock block;
  if (iFormat == t.f1 && iLateType == t.part.GetString()) block = t.one_part;
  else if (iFormat == t.f2 && iLateType == t.cgr.GetString()) block = t.two_cgr;
  else if (iFormat == t.f1 && iLateType == t.cgr.GetString()) block = t.one_cgr;
  else if (iFormat == t.f1 && iLateType == t.data.GetString()) block = t.one_data;
  else block = TwoKeyBlock(iFormat, iLateType);

  if (!iRole.IsEmpty()) block.SetValueAndMask(k.Role, KOSPlxAny(iRole), 0, 0);
  if (!iPersistencyName.IsEmpty()) block.SetValueAndMask(k.PersistencyName, KOSPlxAny(iPersistencyName), 0, 0);
  if (!iPersistencyType.IsEmpty()) block.SetValueAndMask(k.PersistencyType, KOSPlxAny(iPersistencyType), 0, 0);
  block.SetValueAndMask(k.MarkStamp, iMarkStamp, 0, 0);
  if (!iSynchroStamp.IsUnset()) {
    const bool sameAsMark = iFormat == t.f1 && iSynchroStamp == iMarkStamp;
    block.SetValueAndMask(k.SynchroStamp, sameAsMark ? iMarkStamp : iSynchroStamp, 0, 0);
  }
  block.SetValueAndMask(k.Size, KOSPlxAny(iSize), 0, 0);
  if (iIsLargeFile != -1) block.SetValueAndMask(k.IsLargeFile, KOSPlxAny(iIsLargeFile != 0), 0, 0);
  oBlock = std::move(block);
  return S_OK;
}

// ---- Versions, names, hash, comparison

int KOSPLMSDProperties::_GetSDVersion() const
{
  if (!_Text(sd_keys().SynchroStamp).IsEmpty() && _Text(sd_keys().Role) != KOSUnicodeString("Archive")) return 2;
  return _Text(sd_keys().PersistencyName).IsEmpty() ? 0 : 1;
}

HRESULT KOSPLMSDProperties::GetWPTFileName(KOSUnicodeString iPrefix, KOSUnicodeString& oName) const
{
  const KOSUnicodeString name = _Text(sd_keys().PersistencyName);
  if (_GetSDVersion() == 1) {
    oName = name;
    return S_OK;
  }
  oName = iPrefix + KOSUnicodeString("_'") + _Text(sd_keys().Role) + KOSUnicodeString("'.") +
          _Text(sd_keys().Format);
  if (!name.IsEmpty()) oName += KOSUnicodeString("=") + name;
  return S_OK;
}

std::uint32_t KOSPLMSDProperties::Hash() const
{
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  const KOSUnicodeString mark = _Text(k.MarkStamp);
  if (mark.IsEmpty())
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPHS01", "Getting empty WatermarkStamp at SD properties hash");
  else if (mark == KOSUnicodeString("0"))
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXxSPHS02", "Getting null WatermarkStamp at SD properties hash");
  return mark.ComputeHashKey() + _Text(k.PersistencyName).ComputeHashKey() + _Text(k.Role).ComputeHashKey() +
         _Text(k.Format).ComputeHashKey();
}

int KOSPLMSDProperties::Cmp(const KOSPLMSDProperties& iOther) const
{
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  const int v1 = _GetSDVersion(), v2 = iOther._GetSDVersion();
  KOSUnicodeString m1 = _Text(k.MarkStamp), m2 = iOther._Text(k.MarkStamp);
  if (v1 == 2) m1 = Quoted(m1);
  if (v2 == 2) m2 = Quoted(m2);
  const bool equal = _Text(k.Format) == iOther._Text(k.Format) && _Text(k.Role) == iOther._Text(k.Role) &&
                     m1 == m2 &&
                     (v1 == 0 || v2 == 0 || _Text(k.PersistencyName) == iOther._Text(k.PersistencyName));
  return equal ? 0 : 1;
}

// ---- Stamps

bool KOSPLMSDProperties::StampStringToInt(const KOSUnicodeString& iText, int& oValue)
{
  if (Md5OnStampActivated()) {
    oValue = 0;
    static const KOSUnicodeString md5("{MD5}"), integer("{INT}");
    if (iText.StartsWith(md5)) {
      const int n = iText.GetLengthInChar();
      std::uint32_t value = 0;
      int read = 0;
      for (int i = n - 1; i >= 5 && read < 8; --i, ++read) {
        const int digit = HexDigit(iText[i]);
        if (digit < 0) return false;
        value |= static_cast<std::uint32_t>(digit) << (4 * read);
      }
      if (value == 0) return false;
      oValue = static_cast<int>(value);
      return true;
    }
    if (iText.StartsWith(integer)) return PlainStampToInt(iText.SubString(5), oValue);
  }
  return PlainStampToInt(iText, oValue);
}

bool KOSPLMSDProperties::ToInt(const KOSUnicodeString& iText, int& oValue)
{
  if (StampStringToInt(iText, oValue)) return true;
  oValue = 0;
  std::int64_t wide = 0;
  if (SUCCEEDED(omxatoint64(U8(iText), wide))) return false;
  int value = 0;
  const bool ok = SUCCEEDED(iText.ConvertToNum(value, "%d"));
  if (ok) oValue = value;
  auto line = [&] {
    return "Invalid stamp " + U8(iText) + " should be an integer, result is " + std::to_string(oValue);
  };
  if (!ok) {
    KOSPlx::WriteErrorStream('E', "KOSPLMStreamDescriptor", line());
  } else if (gToIntWarningsLeft.load(std::memory_order_relaxed) > 0 &&
             gToIntWarningsLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
    KOSPlx::WriteErrorStream('W', "KOSPLMStreamDescriptor", line());
  }
  return ok;
}

// ---- Text forms

HRESULT KOSPLMSDProperties::MarshalSD(KOSUnicodeString& oSD, bool iFlag) const
{
  const KOSPLMStreamDescriptorKeys& k = sd_keys();
  const KOSUnicodeString format = _Text(k.Format), role = _Text(k.Role), lateType = _Text(k.LateType),
                         persType = _Text(k.PersistencyType), mark = _Text(k.MarkStamp),
                         synchro = _Text(k.SynchroStamp);
  KOSUnicodeString persName = _Text(k.PersistencyName);
  ReplaceAll(persName, "'", "''");

  int unused = 0;
  const bool valid = !format.IsEmpty() && !lateType.IsEmpty() && !mark.IsEmpty() && ToInt(mark, unused) &&
                     (synchro.IsEmpty() || ToInt(synchro, unused));
  if (!valid) {
    if (KOSQvsXmlTraces::IsActive())
      KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString("SD Marshal"), KOSUnicodeString("Error"), InfoMessage(), 0,
                                       KOSUnicodeString("NUX"))
          << (KOSUnicodeString("SD is invalid and cannot be streamed : format(") + format +
              KOSUnicodeString("), latetype(") + lateType + KOSUnicodeString("), watermarkstamp(") + mark +
              KOSUnicodeString("), synchrostamp(") + synchro + KOSUnicodeString(")"))
          << EndXmlMessage;
    return E_FAIL;
  }

  const KOSUnicodeString comma(","), qcomma("','"), close(")");
  if (!synchro.IsEmpty() && role != KOSUnicodeString("Archive")) {
    oSD += KOSUnicodeString("SDv2(") + format + KOSUnicodeString(",'") + role + KOSUnicodeString("',") + lateType +
           KOSUnicodeString(",'") + mark + qcomma + synchro + qcomma + persType + qcomma + persName +
           KOSUnicodeString("')");
    return S_OK;
  }
  if (persName.IsEmpty()) {
    oSD += KOSUnicodeString("SDV0(") + format + KOSUnicodeString(",'") + role + KOSUnicodeString("',") + lateType +
           comma + mark + close;
    return S_OK;
  }

  const bool soe = IsStreamsOnEntityActivated();
  KOSUnicodeString f = format, r, l = lateType;
  if (!iFlag) {
    if (soe) f = Quoted(format);
  } else if (!soe) {
    f = KOSUnicodeString("1");
    l = KOSUnicodeString("NonZOLTADocument");
  } else {
    std::int64_t number = 0;
    const bool isNumber = SUCCEEDED(omxatoint64(U8(format), number));
    if (!NoSoeTmpActivation() && isNumber && number >= 1 && number <= 9) f = format;
    else f = Quoted(format);
    if (isNumber && (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()))
      KOSPlx::LogError(2, __FILE__, __LINE__, "QVSMARSH01",
                       [&] { return "Invalid SD property int range: " + U8(format); });
  }
  r = Quoted(role);
  if ((soe && l == KOSUnicodeString("ArchiveDocument")) ||
      (iFlag && !soe && l == KOSUnicodeString("NonZOLTADocument")))
    r = KOSUnicodeString("''");
  oSD += KOSUnicodeString("SDv1(") + f + comma + r + comma + l + comma + mark + KOSUnicodeString(",'") + persType +
         qcomma + persName + KOSUnicodeString("')");
  return S_OK;
}

bool KOSPLMSDProperties::_IsValidClosingQuote(const KOSUnicodeString& iText, int iPos) const
{
  if (!QuoteCheckEnabled()) return true;
  const int n = iText.GetLengthInChar();
  int i = iPos;
  while (i < n && iText[i] == u' ') ++i;
  if (i < n && (iText[i] == u',' || iText[i] == u')')) return true;
  if (KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString("SearchCharacterOutOfAttrValue"), KOSUnicodeString("Error"),
                                     InfoMessage(), 0, KOSUnicodeString("NUX"))
        << (KOSUnicodeString("Invalid char encountered during SD unmarshalling. Simple quote must be espaced: ''. "
                             "SD value: ") +
            iText)
        << EndXmlMessage;
  return false;
}

int KOSPLMSDProperties::_SearchCharacterOutOfAttrValue(const KOSUnicodeChar& iChar, const KOSUnicodeString& iText,
                                                       int iStart) const
{
  const bool iStrNotEmpty = !iText.IsEmpty();
  KOS_FATAL_CHECK(iStrNotEmpty && iChar != kQuote);
  const int n = iText.GetLengthInChar();
  int quotes = 0;
  for (int i = iStart < 0 ? 0 : iStart; i < n;) {
    const KOSUnicodeChar c = iText[i];
    if (c == kQuote) {
      if (i + 1 < n && iText[i + 1] == kQuote) {
        i += 2;
        continue;
      }
      if ((quotes & 1) && !_IsValidClosingQuote(iText, i + 1)) return -1;
      ++quotes;
      ++i;
      continue;
    }
    if (c == iChar && !(quotes & 1)) return i;
    ++i;
  }
  return -1;
}

HRESULT KOSPLMSDProperties::UnmarshalSD(const KOSUnicodeString& iSD)
{
  auto refuseText = [&] {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVSMARSH02", [&] {
      return "ERROR: KOSPLMSDProperties::UnmarshalSD could not unmarshal SD, Value of SD : " + U8(iSD);
    });
    return E_FAIL;
  };

  KOSPlxRegexGroups groups;
  if (SDPattern().Match(iSD, groups) != S_OK) return refuseText();
  const bool withUrl = groups.IsSet(1) && !groups.GetUTF8(1).empty();
  const KOSUnicodeString tag = groups.Get(2);
  KOSUnicodeString fields = groups.Get(3), urlText;
  if (withUrl) {
    const KOSUnicodeString body = fields;
    const std::u16string_view units = body.Units();
    const std::size_t colon = units.rfind(u':');
    if (colon == std::u16string::npos) return refuseText();
    const std::size_t split = units.rfind(u"),", colon);
    if (split == std::u16string::npos) return refuseText();
    fields = body.SubString(0, static_cast<int>(split));
    urlText = body.SubString(static_cast<int>(split) + 2);
  }

  int version = -1;
  if (tag == KOSUnicodeString("SDV0")) version = 0;
  else if (tag == KOSUnicodeString("SDv1")) version = 1;
  else if (tag == KOSUnicodeString("SDv2")) version = 2;
  else if (tag == KOSUnicodeString("SDv3")) {
    version = 3;
    KOSPlx::LogError(0, __FILE__, __LINE__, "NUXUNMARSHSDV3", "SDv3 Usage in KOSPLMSDProperties::UnmarshallSD");
  }
  if (version < 0) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVSMARSH03", [&] {
      return "ERROR: type of SD retrieves from server is neither a SDV0 nor a SDv1 nor a SDv2. Value of SD : " +
             U8(iSD);
    });
    return E_FAIL;
  }

  bool failed = false;
  const int open = iSD.SearchSubString(KOSUnicodeString("("), withUrl ? 9 : 0);
  if (open < 0 || _SearchCharacterOutOfAttrValue(u')', iSD, open + 1) < 0) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVSMARSH04",
                     "Cannot find end parenthesis of SD. There might be a non escaped quote");
    failed = true;
  }

  // Every comma separates; two commas in a row give an empty token.
  std::vector<KOSUnicodeString> tokens;
  {
    const std::u16string_view u = fields.Units();
    std::size_t pos = 0;
    for (;;) {
      const std::size_t comma = u.find(u',', pos);
      tokens.emplace_back(std::u16string(u, pos, comma == std::u16string::npos ? std::u16string::npos : comma - pos));
      if (comma == std::u16string::npos) break;
      pos = comma + 1;
    }
  }
  const std::size_t count = tokens.size();
  if (version == 0 ? count != 4 : count < static_cast<std::size_t>(version) + 5) failed = true;

  KOSUnicodeString format, role, lateType, mark, synchro, persType, persName;
  int isLargeFile = -1;
  if (!failed) {
    const bool soe = IsStreamsOnEntityActivated();
    bool ok = true;
    format = tokens[0];
    if (version == 1 && soe) ok = Unquote(tokens[0], false, format) && ok;
    ok = Unquote(tokens[1], true, role) && ok;
    lateType = tokens[2];
    if (version <= 1) mark = tokens[3];
    else ok = Unquote(tokens[3], true, mark) && ok;
    if (version == 1) {
      ok = Unquote(tokens[4], true, persType) && ok;
      ok = Unquote(Join(tokens, 5, count), true, persName) && ok;
    } else if (version >= 2) {
      ok = Unquote(tokens[4], true, synchro) && ok;
      ok = Unquote(tokens[5], true, persType) && ok;
      const std::size_t end = version == 3 ? count - 1 : count;
      ok = Unquote(Join(tokens, 6, end), true, persName) && ok;
      if (version == 3) isLargeFile = tokens[count - 1] == KOSUnicodeString("TRUE") ? 1 : 0;
    }
    ReplaceAll(persName, "''", "'");
    if (soe && role.IsEmpty() && lateType == KOSUnicodeString("ArchiveDocument")) {
      long long number = 0;
      if (!LeadingNumber(format, number) || number < 0 || number > 9) role = KOSUnicodeString("Archive");
    }
    failed = !ok;
  }
  if (failed) {
    KOSPlx::LogError(2, __FILE__, __LINE__, "QVSMARSH01",
                     [&] { return "UnMarshal SD FAILED. Invalid SDvx value:" + U8(iSD); });
    return E_FAIL;
  }

  KOSPlxKeyValueBlock block;
  BuildSDBlock(KOSPlxKeyString(format), role, persName, lateType, persType, KOSPlxAny(mark),
               KOSPlxAny(version >= 2 ? synchro : KOSUnicodeString()), isLargeFile, -1, block);
  _block = std::move(block);
  SetUrl(urlText);
  return S_OK;
}
