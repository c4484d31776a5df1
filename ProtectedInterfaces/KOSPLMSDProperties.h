#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxKeyValueBlock.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

class KOSWPlxBinaryStream;

// The eleven keys of a stream descriptor's block, in their order.
struct KOSQVX_EXPORT KOSPLMStreamDescriptorKeys {
  KOSPlxKeyString Format{"Format"};
  KOSPlxKeyString Role{"Role"};
  KOSPlxKeyString LateType{"LateType"};
  KOSPlxKeyString PersistencyType{"PersistencyType"};
  KOSPlxKeyString PersistencyName{"PersistencyName"};
  KOSPlxKeyString MarkStamp{"MarkStamp"};
  KOSPlxKeyString SynchroStamp{"SynchroStamp"};
  KOSPlxKeyString IsLargeFile{"IsLargeFile"};
  KOSPlxKeyString Url{"Url"};
  KOSPlxKeyString VvsUrl{"VvsUrl"};
  KOSPlxKeyString Size{"Size"};
};

// The process's one key table, built on first use; any thread.
KOSQVX_EXPORT const KOSPLMStreamDescriptorKeys& sd_keys();

// Switches read once per process. Streams on entities and MD5 stamps are on
// unless "NO_NUX_STREAMS_ON_ENTITIES" / "NO_NUX_MD5OnStamp" hold a non-zero
// integer; the persistency-name fix is on unless "NoPersNameFix" is set.
KOSQVX_EXPORT bool IsStreamsOnEntityActivated();
KOSQVX_EXPORT bool Md5OnStampActivated();
KOSQVX_EXPORT bool PersNameFix();

// A descriptor's properties as plain fields.
struct KOSQVX_EXPORT KOSPLMSDFields {
  KOSUnicodeString Format;
  KOSUnicodeString Role;
  KOSUnicodeString LateType;
  KOSUnicodeString MarkStamp;
  KOSUnicodeString SynchroStamp;
  int MarkStampInt = 0;
  int SynchroStampInt = 0;
  KOSUnicodeString PersistencyType;
  KOSUnicodeString PersistencyName;
  KOSVVSUrl VvsUrl;
};

// The shared holder of a vault URL kept under "VvsUrl".
class KOSQVX_EXPORT KOSPLMSDUrlHolder : public KOSPlxSharable {
 public:
  explicit KOSPLMSDUrlHolder(const KOSVVSUrl& iUrl) : _url(iUrl) {}
  const KOSVVSUrl& GetUrl() const { return _url; }

 private:
  KOSVVSUrl _url;
};

// The properties of one stream descriptor in a key-value block, with their
// text forms, binary record, hash and comparison. A value: copies copy the
// block. One thread uses an object at a time; no operation changes the block
// when it fails.
class KOSQVX_EXPORT KOSPLMSDProperties {
 public:
  KOSPLMSDProperties() = default;
  explicit KOSPLMSDProperties(const KOSPlxKeyValueBlock& iBlock) : _block(iBlock) {}
  KOSPLMSDProperties(const KOSPLMSDProperties&) = default;
  KOSPLMSDProperties& operator=(const KOSPLMSDProperties&) = default;
  virtual ~KOSPLMSDProperties() = default;

  KOSPlxKeyValueBlock GetBlock() const { return _block; }
  void SetBlock(const KOSPlxKeyValueBlock& iBlock) { _block = iBlock; }

  // The value under iKey, unset when absent.
  KOSPlxAny GetProperty(const KOSPlxKeyString& iKey) const;
  // Sets iValue under iKey; S_OK.
  HRESULT SetProperty(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue);

  // Text or decimal of an integer into oValue (left as it was when absent);
  // E_FAIL for another kind, or for an empty result unless iAllowEmpty.
  HRESULT GetPropertyAsString(const KOSPlxKeyString& iKey, bool iAllowEmpty, KOSUnicodeString& oValue) const;
  // E_INVALIDARG when absent; an integer as is; a text through ToInt (S_FALSE
  // when empty, E_FAIL when it does not convert); E_FAIL for another kind.
  HRESULT GetPropertyAsInt(const KOSPlxKeyString& iKey, int& oValue) const;
  // A 32- or 64-bit integer value: S_OK; anything else E_FAIL.
  HRESULT GetPropertyAsInt64(const KOSPlxKeyString& iKey, long long& oValue) const;
  // All fields; the first failure in field order, else the last step's code.
  HRESULT GetSDFields(KOSPLMSDFields& oFields, const bool& iWithIntegers) const;
  // The Format as a key and the Role and PersistencyName texts; S_OK.
  HRESULT GetSDKey(KOSPlxKeyString& oFormat, KOSUnicodeString& oRole, KOSUnicodeString& oPersistencyName) const;

  // An unset URL gives S_FALSE and changes nothing; else S_OK.
  HRESULT SetUrl(const KOSVVSUrl& iUrl);
  HRESULT SetUrl(const KOSUnicodeString& iUrl);
  // E_FAIL unless "VvsUrl" holds a URL holder.
  HRESULT GetUrl(KOSVVSUrl& oUrl) const;
  HRESULT GetUrl(KOSUnicodeString& oUrl) const;
  static KOSPlxAny BuildAnyFromUrl(const KOSVVSUrl& iUrl);
  static HRESULT GetUrlFromAny(const KOSPlxAny& iValue, KOSVVSUrl& oUrl);

  // The key of iFormat in decimal ("0" to "9" shared).
  static KOSPlxKeyString BuildFormat(int iFormat);
  // A new block from the fields; the four common Format/LateType pairs start
  // from a shared template. iIsLargeFile -1 leaves IsLargeFile absent. S_OK.
  static HRESULT BuildSDBlock(const KOSPlxKeyString& iFormat, const KOSUnicodeString& iRole,
                              const KOSUnicodeString& iPersistencyName, const KOSUnicodeString& iLateType,
                              const KOSUnicodeString& iPersistencyType, const KOSPlxAny& iMarkStamp,
                              const KOSPlxAny& iSynchroStamp, int iIsLargeFile, long long iSize,
                              KOSPlxKeyValueBlock& oBlock);
  static HRESULT BuildSDBlock(const KOSPlxKeyString& iFormat, const KOSUnicodeString& iRole,
                              const KOSUnicodeString& iPersistencyName, const KOSUnicodeString& iLateType,
                              const KOSUnicodeString& iPersistencyType, const KOSPlxAny& iMarkStamp,
                              const KOSPlxAny& iSynchroStamp, int iIsLargeFile, KOSPlxKeyValueBlock& oBlock)
  {
    return BuildSDBlock(iFormat, iRole, iPersistencyName, iLateType, iPersistencyType, iMarkStamp, iSynchroStamp,
                        iIsLargeFile, -1, oBlock);
  }

  // The file name of the descriptor's data under iPrefix; S_OK.
  HRESULT GetWPTFileName(KOSUnicodeString iPrefix, KOSUnicodeString& oName) const;

  virtual std::uint32_t Hash() const;
  // 0 when equal, 1 when different.
  virtual int Cmp(const KOSPLMSDProperties& iOther) const;
  bool operator==(const KOSPLMSDProperties& iOther) const { return Cmp(iOther) == 0; }
  bool operator!=(const KOSPLMSDProperties& iOther) const { return Cmp(iOther) != 0; }

  // Stamp texts to integers ("{MD5}" hex tail, "{INT}" decimal, or decimal).
  static bool StampStringToInt(const KOSUnicodeString& iText, int& oValue);
  // StampStringToInt, else the leading digits (with a warning line).
  static bool ToInt(const KOSUnicodeString& iText, int& oValue);

  // Appends the text form to oSD: S_OK, or E_FAIL with oSD unchanged.
  HRESULT MarshalSD(KOSUnicodeString& oSD, bool iFlag) const;
  // Reads a text form (any length or content): S_OK with the block replaced,
  // or E_FAIL with the properties unchanged.
  HRESULT UnmarshalSD(const KOSUnicodeString& iSD);

  // The binary record, in the stream's byte order: marker 1, field count (7,
  // or 8 with a SynchroStamp), Format, Role, LateType, MarkStamp,
  // PersistencyType, PersistencyName, IsLargeFile (0, 1, 2 unknown), then the
  // SynchroStamp. Stream: S_OK; E_FAIL with nothing written when a field
  // cannot be written (no Format or LateType, no MarkStamp integer, a
  // SynchroStamp that is no number), or the stream's failure. Unstream: S_OK
  // with the block replaced; E_FAIL with the properties unchanged for a
  // marker of 2 or more, a count below 7 or a record that is cut or damaged.
  HRESULT Stream(KOSWPlxBinaryStream& ioStream) const;
  HRESULT Unstream(KOSWPlxBinaryStream& ioStream);

 private:
  KOSUnicodeString _Text(const KOSPlxKeyString& iKey) const;
  int _GetSDVersion() const;
  int _SearchCharacterOutOfAttrValue(const KOSUnicodeChar& iChar, const KOSUnicodeString& iText, int iStart) const;
  bool _IsValidClosingQuote(const KOSUnicodeString& iText, int iPos) const;

  KOSPlxKeyValueBlock _block;
};
