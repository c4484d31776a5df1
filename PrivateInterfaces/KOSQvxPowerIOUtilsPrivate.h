#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// Statics shared by the cache engines and the caching business logic: the
// long and short forms of cache URLs, the deletion of an entry's file, stream
// sizes, the cache version, the engine's site property, incidents, and the
// checks and deletion of a Tagdb store's files. No state but the size
// computer; any thread (setting the size computer while sizes are asked is
// the caller's affair). No operation ends the process.
//
// A long cache URL is "<strategy>:///" + short form up to its first "#" +
// the stream id's Base64 text ("/" as "_") + the short form from its first
// "#" + "." + the short form up to its first "/"; the short (index) form is
// what remains without the prefix, the Base64 text and the suffix.
class KOSQvxPowerIOUtilsPrivate {
 public:
  KOSQvxPowerIOUtilsPrivate() = delete;

  // The short form of iLong: 0. A text shorter than the prefix gives "".
  static HRESULT FromPWUrlToUrlIndex(const KOSUnicodeString& iLong, KOSUnicodeString& oShort);
  // The long form of iShort for the stream iStreamId: 0; 1 with the text
  // unchanged when iShort already holds the prefix.
  static HRESULT FromUrlIndexToUrlPW(const KOSUnicodeString& iShort, const KOSQvxStreamId& iStreamId,
                                     KOSUnicodeString& oLong);

  // Deletes the file of the entry iShort of iStreamId: 0 deleted, 1 kept (it
  // is read elsewhere), 0x80004005 when it failed.
  static HRESULT DeleteStreamFromPWEntry(const KOSUnicodeString& iShort, const KOSQvxStreamId& iStreamId);

  // The size computer, when set, answers for the URL's text instead of the
  // vault library.
  using SizeComputer = HRESULT (*)(KOSUnicodeString& iUrlText, std::int64_t& oSizeBytes);
  static void SetSizeComputer(SizeComputer iComputer);
  // The size of the stream of iUrl in bytes: the vault library's (or the
  // size computer's) result.
  static HRESULT GetSizeOfStreamByte(const KOSVVSUrl& iUrl, std::int64_t& oBytes);
  // The same in KB (rounded up); 0x80004005 for a size beyond 32 bits of KB.
  static HRESULT GetSizeOfStreamKByte(const KOSVVSUrl& iUrl, std::uint32_t& oKB);

  // 24 while the concurrent engine is active, else 21: 0.
  static HRESULT GetCacheVersion(std::uint32_t& oVersion);
  // Reads the single-process engine's bookkeeping "<size KB>#<version>#<mask>#<closed>";
  // "" gives 0, closed, the cache version and mask 0. Fields that do not read
  // keep their value (size, version and mask preset to 0, closed to false).
  // Always 0.
  static HRESULT InitValues(const KOSUnicodeString& iText, std::uint64_t& oSizeKB, bool& oClosed,
                            std::uint32_t& oVersion, std::uint32_t& oReservedLsIds);

  // Adds an incident iMessageKey (catalog "KOSQvxCuteIOErrors", severity 2,
  // "CIO_GLOBAL_ERROR" empty) to the process's collector, made when needed: 0.
  static HRESULT CreateIncidentError(const char* iMessageKey);

  // Checks the Tagdb store iDir/iName: 0 when its root, control and node
  // files agree, or when the directory holds no file of it; 0x80004005 for a
  // damaged store (an unreadable file, a listed node missing, a node file
  // left without root). Nodes marked free are not looked for.
  static HRESULT CheckTagdbIndices(const KOSUnicodeString& iDir, const KOSUnicodeString& iName);
  // 1 when iDir holds any entry, 0 when it is empty or cannot be opened.
  static HRESULT IsIndexNew(const KOSUnicodeString& iDir);
  // Deletes the root, node and control files of the store at iPath: 0.
  static HRESULT DeleteIndex(const KOSUnicodeString& iPath);

  // Zips iDir into "<parent>/<new uuid>.zip". 0x80004005 in every case
  // (nothing reads the answer).
  static HRESULT ZipDirectory(const KOSUnicodeString& iDir);
};
