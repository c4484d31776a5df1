#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

// How the stream cache names streams: the 32-byte stream identifier of a URL,
// the URL pattern a stream is stored under, and a 32-bit number packed into a
// UUID. The cache stores identifiers and patterns, so every byte of them is
// fixed. Stateless; any thread.
class KOSQVX_EXPORT KOSQvxCioUtils {
 public:
  KOSQvxCioUtils() = delete;

  // The identifier of (URL path, stamp, late type): SHA-256 of the UTF-8 text
  // path + stamp in decimal + late type, each digest word in little-endian
  // order. A "broda" URL's path is made canonical first. S_OK; E_FAIL with
  // *oStreamId untouched when that fails. A null oStreamId is a fatal check.
  static HRESULT CreateStreamId(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType, unsigned int iWMStamp,
                                KOSQvxStreamId* oStreamId);
  // The reference's identifier (as CreateStreamId) and its cache pattern: the
  // URL of its protocol, its scrambled key and the name Base64(identifier)
  // with "/" as "_", "#" and the late type. S_OK; E_FAIL with both outputs
  // untouched when the canonical path fails. A null oStreamId is a fatal check.
  static HRESULT CreateURLPatternAndStreamId(const KOSQvxResourceReference& iReference, KOSVVSUrl& oPattern,
                                             KOSQvxStreamId* oStreamId);
  // Bytes 0-3 of oUuid take iValue, most significant first; bytes 4-15 zero.
  static void Uint2Uuid(const unsigned int& iValue, KOSUuid& oUuid);
  // oValue is 0, then bytes 0-3 read big-endian when bytes 4-15 are all zero:
  // S_OK; otherwise E_FAIL.
  static HRESULT Uuid2Uint(const KOSUuid& iUuid, unsigned int& oValue);

 private:
  friend struct KOSQvxCioUtilsAccess;  // the stream cache and tests

  // The UTF-8 bytes of iText (up to a zero unit) in the cache's Base64, "/"
  // as "_"; empty for an empty text.
  static KOSUnicodeString _ScrambleUrl(const KOSUnicodeString& iText);
  // The reverse: "_" as "/", decoded, read as UTF-8.
  static KOSUnicodeString _UnScrambleUrl(const KOSUnicodeString& iText);
  // Replaces ioPath by its canonical "broda" form: the vault library's code;
  // E_FAIL (logged as "QVX_BRODA_001", ioPath unchanged) when it fails or
  // gives an empty path.
  static HRESULT _TreatBrodaUrl(KOSUnicodeString& ioPath);
  static HRESULT _ComputeStreamId(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType, unsigned int iWMStamp,
                                  KOSQvxStreamId& oStreamId);
};
