#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcStreamEntry.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSPlxTextStream;
namespace Tagdb {
class tagdbEngineFBlbBlb;
class tagdbFileAccessObjFunc;
}  // namespace Tagdb

// One cache URL to keep or delete, with its stream id and the stream's size
// (KOSQvxCcUnknownSize when not known): what the cleaner passes between the
// index and the files-to-remove manager. No journal form.
class KOSQvxCcCacheUrlEntry final : public KOSQvxCcIndexOrderBase {
 public:
  KOSQvxCcCacheUrlEntry(const KOSVVSUrl& iUrl, const KOSQvxStreamId& iStreamId, std::uint64_t iSize)
      : _url(iUrl), _streamId(iStreamId), _size(iSize)
  {
  }
  const KOSVVSUrl& GetUrl() const { return _url; }
  const KOSQvxStreamId& GetStreamId() const { return _streamId; }
  std::uint64_t GetSize() const { return _size; }

 private:
  KOSVVSUrl _url;
  KOSQvxStreamId _streamId;
  std::uint64_t _size;
};

using KOSQvxCcCacheUrlEntries = KOSPlxArray<KOSPlxSR<KOSQvxCcCacheUrlEntry>>;

// Takes the engines of committed indexes and closes them later (the
// cleaner's). Reference counted.
class KOSQvxCcTagdbEngineKeeper : public KOSPlxSharable {
 public:
  virtual void Keep(std::unique_ptr<Tagdb::tagdbEngineFBlbBlb> iEngine) = 0;
};

// The index of one generation: the Tagdb stores "PrimaryIndex" (stream id ->
// the stream's entry; reserved local-save id -> 01) and "SecondaryIndex"
// (archive key of a cache URL -> the streams stored there; reserved download
// id -> 01), each in one Tagdb transaction from Open to CommitAndClose. Codes:
// 0 success, 1 nothing found or nothing to do, 0x80004005 failure; a Tagdb
// failure of a lookup is a failure (never read as "absent"). One thread uses
// a manager at a time; no lock inside.
class KOSQvxCcTagdbMgr final : public KOSIQvxCcLockIdIndex {
 public:
  // iKeeper (one reference taken) receives committed engines; iFileAccess
  // (not owned) hears every file the stores touch. Both may be null.
  explicit KOSQvxCcTagdbMgr(KOSQvxCcTagdbEngineKeeper* iKeeper = nullptr,
                            Tagdb::tagdbFileAccessObjFunc* iFileAccess = nullptr);
  // Deletes open engines without committing.
  ~KOSQvxCcTagdbMgr();
  KOSQvxCcTagdbMgr(const KOSQvxCcTagdbMgr&) = delete;
  KOSQvxCcTagdbMgr& operator=(const KOSQvxCcTagdbMgr&) = delete;

  // Opens (creating them empty when missing) both stores in iIndexDirPath and
  // starts their transactions: 0, or 0x80004005 (empty path, already open, a
  // store that fails).
  HRESULT Open(const KOSUnicodeString& iIndexDirPath);
  // Opens only the store iName ("PrimaryIndex" or "SecondaryIndex") of
  // iIndexDirPath, and only when it is there as a regular file: nothing is
  // created. 0, or 0x80004005 (another name, already open, no such store, a
  // store that fails). For diagnosis: destroy the manager, never commit.
  HRESULT OpenExistingStore(const KOSUnicodeString& iIndexDirPath, const KOSUnicodeString& iName);
  // Commits and closes both (both are tried): 0, 1 when neither was open,
  // 0x80004005 when one failed.
  HRESULT CommitAndClose();
  bool IsOpen() const { return _primary || _secondary; }

  // The stream's entry: 0, 1 when absent (oEntry untouched), 0x80004005 when
  // PrimaryIndex is not open, the lookup fails or the record is empty, else
  // the failure of reading it.
  HRESULT GetUrlInfos(const KOSQvxStreamId& iStreamId, KOSQvxCcStreamEntry& oEntry) const;
  bool IsLockIdReserved(const KOSUuid& iLockId, bool iInSecondary) const;
  // 1 reserved download id, 0 reserved local-save id, 2 neither (or closed).
  int GetLockIdKind(const KOSUuid& iLockId) const override;
  // The 16-byte keys of one index, each with 1 (held).
  void GetLockIds(std::map<KOSUuid, std::uint8_t>& oLockIds, bool iInSecondary) const;
  // Adds the archive keys of every indexed URL whose file is missing.
  HRESULT CheckUrlInfosOfAllStreams(std::set<KOSQvxStreamId>& ioStreamIdSet) const;
  // Keeps the streams with an unlocked URL: those outside archives first, in
  // their order, then each archive's group in archive-name order.
  HRESULT SortStreamsByArchive(KOSPlxArray<KOSQvxStreamId>& ioStreamIds) const;
  // With "PV2" on: one warning line per lock id that still holds URLs.
  void DebugLogEntriesStillLocked() const;
  void DumpPrimaryIndex(KOSPlxTextStream& ioText) const;
  void DumpSecondaryIndex(KOSPlxTextStream& ioText) const;

  // Applies an LSID or DLID order: 0 (nothing written when the state is
  // there already), 0x80004005 for another order, a closed index or a failed
  // store.
  HRESULT ApplyLockIdOrder(KOSQvxCcIndexOrderBase* iOrder);
  // Applies one stream's LOCK and UNLOCK orders in turn and stores the entry
  // once when it changed; the first failure stops everything, nothing stored.
  // New URLs are appended to ioNewUrls; oCleanable tells that a URL is left
  // without holder.
  HRESULT ApplyUrlOrders(const KOSQvxStreamId& iStreamId, const KOSQvxCcStreamOrders& iOrders,
                         KOSQvxCcCacheUrlEntries& ioNewUrls, bool& oCleanable);
  // Moves the stream's URLs without holder out of its entry (deleting the key
  // when none is left) into ioUrls; oSize sums their known sizes. 1 when the
  // stream is absent or has none.
  HRESULT TakeUnlockedUrls(const KOSQvxStreamId& iStreamId, KOSQvxCcCacheUrlEntries& ioUrls, std::uint64_t& oSize);
  // Adds the stream to the list of its URL's archive; a new archive adds the
  // size (when known) to ioTotalSize.
  HRESULT AddStreamToArchive(const KOSQvxCcCacheUrlEntry* iUrl, std::uint64_t& ioTotalSize);
  // Removes the stream from its URL's archive list, deleting the list with
  // its last stream (oArchiveEmptied). 1 when the archive is not listed.
  HRESULT RemoveStreamFromArchive(const KOSQvxCcCacheUrlEntry* iUrl, bool& oArchiveEmptied);
  // Deletes an archive's list, adding the archive key under each stream it
  // held. 1 when not listed.
  HRESULT TakeArchiveStreams(const KOSQvxStreamId& iArchiveKey,
                             std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>>& ioArchivesOfStream);
  // Drops the stream's URLs that lie in these archives. 1 when absent.
  HRESULT RemoveUrlsInArchives(const KOSQvxStreamId& iStreamId, const std::set<KOSQvxStreamId>& iArchiveKeys);

  // Lock id -> the streams ApplyUrlOrders added it to, over the manager's life.
  const std::map<KOSUuid, KOSPlxArray<KOSQvxStreamId>>& GetLockedStreams() const { return _lockedStreams; }
  // The streams ApplyUrlOrders left with a URL that nothing holds.
  const KOSPlxArray<KOSQvxStreamId>& GetCleanableStreams() const { return _cleanableStreams; }

 private:
  using Engine = Tagdb::tagdbEngineFBlbBlb;
  HRESULT _OpenIndex(int iWhich);
  HRESULT _CommitAndCloseIndex(int iWhich);
  std::unique_ptr<Engine>& _Index(int iWhich) { return iWhich == 0 ? _primary : _secondary; }
  HRESULT _StoreEntry(const KOSQvxStreamId& iStreamId, const KOSQvxCcStreamEntry& iEntry);
  HRESULT _ReadArchive(const KOSQvxStreamId& iArchiveKey, KOSPlxArray<KOSQvxStreamId>& oStreams, bool& oFound) const;
  HRESULT _StoreArchive(const KOSQvxStreamId& iArchiveKey, const KOSPlxArray<KOSQvxStreamId>& iStreams);

  KOSUnicodeString _path;
  std::unique_ptr<Engine> _primary, _secondary;
  std::map<KOSUuid, KOSPlxArray<KOSQvxStreamId>> _lockedStreams;
  KOSPlxArray<KOSQvxStreamId> _cleanableStreams;
  Tagdb::tagdbFileAccessObjFunc* _fileAccess;
  KOSPlxSR<KOSQvxCcTagdbEngineKeeper> _keeper;
};
