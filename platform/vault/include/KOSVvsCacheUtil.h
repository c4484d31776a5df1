#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"
#include "KOSVVSUrlAndStreamManager.h"

// The 32-byte id of an entry in a cache archive.
struct KOSFVSArchiveEntryId {
  std::uint8_t bytes[32] = {};
  // 64 upper-case hex digits.
  KOSUnicodeString ConvertToString() const;
  friend bool operator==(const KOSFVSArchiveEntryId& a, const KOSFVSArchiveEntryId& b);
};

// The file-vault cache utility over the cache site (the first registered site
// with an "FVS.Schema"). Each cache URL "X:///D1/D2/name" is an archive of its
// own: directory <root>/D1/D2, name "name", entry id the SHA-256 of the URL's
// path. Any thread.
class KOSVvsCacheUtil {
 public:
  KOSVvsCacheUtil() = delete;

  // As KOSVVSUrlAndStreamManager, on the cache site.
  static HRESULT CreateUrlFromUrlPattern(const KOSVVSUrl& iPattern, KOSVVSUrl& oUrl);
  static HRESULT OpenConnection(const KOSVVSUrl& iUrl, KOSVVSURLConnection& oConnection, int iMode = 0);
  static HRESULT QueryUrl(const KOSVVSUrl& iUrl);
  // The stream's size in bytes (the cache counts stream sizes in bytes).
  static HRESULT GetSizeOfStream(const KOSVVSUrl& iUrl, std::uint64_t& oBytes);

  // The archive of a cache URL. E_INVALIDARG for a URL that is no cache URL.
  static HRESULT FromUrlToAWInfos(const KOSVVSUrl& iUrl, KOSUnicodeString& oDirectory, KOSUnicodeString& oName,
                                  KOSFVSArchiveEntryId& oEntry);
  // The path of the archive's file.
  static HRESULT GetArchivePath(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName,
                                KOSUnicodeString& oPath);
  // Deletes the archive: S_OK, also when it is gone; 0x80070020 (sharing
  // violation) while a connection of any process has it open; E_ACCESSDENIED
  // for a directory outside the cache root.
  static HRESULT UnloadAndDeleteArchive(const KOSUnicodeString& iDirectory, const KOSUnicodeString& iName);
  // Archives are never shared between URLs: nothing to freeze. S_OK.
  static HRESULT FreezeCurrentArchive() { return S_OK; }
};
