#pragma once

#include <cstdint>
#include <set>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSWPlxBinaryStream;
class KOSQvxCcLockIndexOrder;
class KOSQvxCcUnlockIndexOrder;

// A stream's size when it is not known: all bits set (-1 signed).
inline constexpr std::uint64_t KOSQvxCcUnknownSize = ~std::uint64_t{0};

// What an index knows of a lock id: 1 a reserved download id, 0 a reserved
// local-save id, 2 neither. The cache index answers it; lock merges ask it.
class KOSIQvxCcLockIdIndex {
 public:
  virtual int GetLockIdKind(const KOSUuid& iLockId) const = 0;

 protected:
  ~KOSIQvxCcLockIdIndex() = default;
};

// The 36-character text of a lock id.
KOSUnicodeString KOSQvxCcUuidToString(const KOSUuid& iId);

// "#1: <id> #2: <id>...\n" (each id's text form).
KOSUnicodeString KOSQvxCcDumpStreamIdList(const KOSPlxArray<KOSQvxStreamId>& iIds);

// Removes from ioLockIds every id that iLockIdSet holds, keeping the order of
// the others.
void KOSQvxCcRemoveLockIds(KOSPlxArray<KOSUuid>& ioLockIds, const std::set<KOSUuid>& iLockIdSet);

// One cache URL of a stream and the lock ids that keep it (in the order they
// came, no duplicates; none means nothing holds it). Plain value.
class KOSQvxCcUrlInfo {
 public:
  KOSQvxCcUrlInfo() = default;
  KOSQvxCcUrlInfo(const KOSVVSUrl& iUrl, const KOSPlxArray<KOSUuid>& iLockIds) : _lockIds(iLockIds), _url(iUrl) {}

  const KOSVVSUrl& GetUrl() const { return _url; }
  const KOSPlxArray<KOSUuid>& GetLockIds() const { return _lockIds; }
  KOSPlxArray<KOSUuid>& GetLockIds() { return _lockIds; }
  void SetUrl(const KOSVVSUrl& iUrl) { _url = iUrl; }

  // The archive key of a cache URL: its stream id with late type "NULL" and
  // stamp 1.
  static KOSQvxStreamId GetStreamId(const KOSVVSUrl& iUrl);

  // The URL's text (a string item) then the lock ids (a UUID array item):
  // the URL's conversion failure (nothing written) or the stream's state.
  HRESULT Marshal(KOSWPlxBinaryStream& ioStream) const;
  // Reads that form; only a whole read replaces this value. The stream's state.
  HRESULT Unmarshal(KOSWPlxBinaryStream& ioStream);

  // Merges iLockOrder (not null) in: its URL when this one has none (a
  // different URL is 0x80004005, nothing changed), then each of its lock ids
  // not held yet (also appended to ioAddedLockIds when given). With iIndex,
  // an order that carries no reserved download id drops the reserved
  // download ids that still held this URL; such a removal alone also counts
  // as a change, so that the index stores it. 0, or 0x80004005.
  HRESULT MergeLockOrder(const KOSQvxCcLockIndexOrder* iLockOrder, bool& oChanged,
                         KOSPlxArray<KOSUuid>* ioAddedLockIds, const KOSIQvxCcLockIdIndex* iIndex);

  // "<url> Sha: <archive key> ; Ctx#<n> : <id> ; <id>..." ("InvalidUrl" for a
  // URL without text).
  KOSUnicodeString ToString() const;

  friend bool operator==(const KOSQvxCcUrlInfo& a, const KOSQvxCcUrlInfo& b)
  {
    return a._url == b._url && a._lockIds == b._lockIds;
  }

 private:
  KOSPlxArray<KOSUuid> _lockIds;
  KOSVVSUrl _url;  // unset in a fresh value
};

// A stream's index record: its cache URLs (at most one info per URL) and its
// size in bytes (KOSQvxCcUnknownSize until known). Plain value, no lock: used
// inside one process's cache transaction or by the cleaner, under the locks
// that they hold.
class KOSQvxCcStreamEntry {
 public:
  const KOSPlxArray<KOSQvxCcUrlInfo>& GetUrlInfos() const { return _urlInfos; }
  KOSPlxArray<KOSQvxCcUrlInfo>& GetUrlInfos() { return _urlInfos; }
  std::uint64_t GetSize() const { return _size; }
  void SetSize(std::uint64_t iSize) { _size = iSize; }

  // Size (Size64), count (Int), then each URL info's form. The first
  // failure, or the stream's state (0 with no URL info).
  HRESULT Marshal(KOSWPlxBinaryStream& ioStream) const;
  // Reads that form; a count that the bytes left cannot hold, or any failed
  // item, leaves the entry unchanged and gives the failure; otherwise 0.
  HRESULT Unmarshal(KOSWPlxBinaryStream& ioStream);

  // Applies a LOCK order: the size when unknown (a known different size is
  // 0x80004005, nothing changed), a new URL info for a new URL (oNewUrl),
  // then MergeLockOrder. 0x80004005 for a null order or one without URL.
  HRESULT ApplyLockOrder(const KOSQvxCcLockIndexOrder* iLockOrder, bool& oChanged,
                         KOSPlxArray<KOSUuid>* ioAddedLockIds = nullptr, bool* oNewUrl = nullptr,
                         const KOSIQvxCcLockIdIndex* iIndex = nullptr);
  // Removes the order's lock id from every URL info that holds it: 0 (oChanged
  // when something went), 0x80004005 for a null order.
  HRESULT ApplyUnlockOrder(const KOSQvxCcUnlockIndexOrder* iUnlockOrder, bool& oChanged);

  // The URL info locked by iPreferredLockId (when not null), else the one
  // with the most lock ids (the first of equals): 0 with a copy in oUrlInfo.
  // 0x80004005 for an entry without URL info, or with iOnlyOne unless it
  // has exactly one.
  HRESULT ChooseUrlInfo(KOSQvxCcUrlInfo& oUrlInfo, bool iOnlyOne, const KOSUuid* iPreferredLockId = nullptr) const;
  // True when a URL info has no lock id (the first copied to oUrlInfo when given).
  bool FindUnlockedUrlInfo(KOSQvxCcUrlInfo* oUrlInfo = nullptr) const;
  // Moves the URL infos without lock id to the end of ioRemoved; true when
  // none was moved.
  bool ExtractUnlockedUrlInfos(KOSPlxArray<KOSQvxCcUrlInfo>& ioRemoved);
  // Keeps only the URL infos whose archive key is not in iStreamIds: 0, or
  // 0x80004005 for an empty iStreamIds.
  HRESULT RemoveUrlInfosOfStreams(const std::set<KOSQvxStreamId>& iStreamIds);
  // Adds to ioStreamIdSet the archive key of each URL whose file is missing. 0.
  HRESULT CollectMissingStreamIds(std::set<KOSQvxStreamId>& ioStreamIdSet) const;

  // iIndent blanks + "SizeCacheUrl(<size>)\n", then per URL info
  // iIndent blanks + "UI[<i>]<info>\n".
  void Dump(KOSUnicodeString& oText, int iIndent) const;

  friend bool operator==(const KOSQvxCcStreamEntry& a, const KOSQvxCcStreamEntry& b)
  {
    return a._size == b._size && a._urlInfos == b._urlInfos;
  }

 private:
  KOSPlxArray<KOSQvxCcUrlInfo> _urlInfos;
  std::uint64_t _size = KOSQvxCcUnknownSize;
};
