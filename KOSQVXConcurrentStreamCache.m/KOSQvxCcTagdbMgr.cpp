/*
 * Stores a stream cache's bookkeeping in two transactional tagdb indexes: the primary maps a
 * 32-byte stream id to the marshalled entry of its URLs, the secondary maps a 32-byte archive key
 * to a list of stream ids. Both can also hold 16-byte lock ids as plain reservations, so walks
 * tell records apart by key length. Writers look a record up, change a local copy and set it back,
 * or set null once it is empty. An index must be opened first, and changes stay pending until
 * CommitAndClose ends the transaction.
 */
#include "KOSQvxCcTagdbMgr.h"

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "HLMSysTrace.h"
#include "KOSFile.h"
#include "KOSPLMCacheUtils.h"
#include "KOSPlxTextStream.h"
#include "KOSVvsCacheUtil.h"
#include "KOSWPlxBinaryStream.h"
#include "tagdbEngine.h"
#include "tagdbItr.h"

namespace {

using Tagdb::tagdbBlobRecord;
using Tagdb::tagdbFixedSizeBlobKey;
using Key16 = Tagdb::tagdbFixedSizeBlobKeyTempl<16>;
using Key32 = Tagdb::tagdbFixedSizeBlobKeyTempl<32>;
using Engine = Tagdb::tagdbEngineFBlbBlb;
using Itr = Tagdb::tagdbItr<tagdbFixedSizeBlobKey, tagdbBlobRecord>;

constexpr int kNodeCache = 2048;
constexpr int kOrder = 2048;
// The position here is the index number given to _OpenIndex, and the name is also the file name
// under the index directory, so reordering or renaming points the code at other stores.
const char* const kNames[2] = {"PrimaryIndex", "SecondaryIndex"};
// Written as the one-byte record of a reserved lock id. Readers test only that a record exists and
// ignore this value.
const std::uint8_t kReserved = 1;

// Reloaded counts as success for opening, lookups, writes and walks, while _CommitAndCloseIndex
// accepts Ok alone.
bool IsOk(Tagdb::Status iStatus) { return iStatus == Tagdb::Ok || iStatus == Tagdb::Reloaded; }

// The record under iKey: S_OK with oFound, or E_FAIL when the lookup failed.
HRESULT Lookup(Engine& ioEngine, tagdbFixedSizeBlobKey& iKey, std::string& oBytes, bool& oFound)
{
  tagdbBlobRecord* record = nullptr;
  oFound = false;
  if (!IsOk(ioEngine.get(iKey, record))) return E_FAIL;
  // A good status with a null record means the key is not stored, which is an answer and not an
  // error.
  if (!record) return S_OK;
  const void* bytes = nullptr;
  int length = 0;
  record->getData(bytes, length);
  // A null or zero-length buffer still counts as found but gives an empty string, which ReadEntry
  // and ReadStreamList refuse.
  oBytes.assign(static_cast<const char*>(bytes), bytes && length > 0 ? static_cast<std::size_t>(length) : 0);
  oFound = true;
  return S_OK;
}

// Sets a null record when iBytes is null. Callers use that to take a key out, so that Lookup no
// longer finds it.
HRESULT Store(Engine& ioEngine, tagdbFixedSizeBlobKey& iKey, const std::string* iBytes)
{
  tagdbBlobRecord* record =
      iBytes ? tagdbBlobRecord::newInstance(iBytes->data(), static_cast<int>(iBytes->size()), Tagdb::CopyInline)
             : nullptr;
  return IsOk(ioEngine.set(iKey, record)) ? S_OK : E_FAIL;
}

// A memory stream in the cache's byte order, over iBytes or empty.
KOSWPlxBinaryStream& MemoryStream(KOSWPlxBinaryStream& oStream, const std::string* iBytes = nullptr)
{
  KOSIPlxBinaryStream* raw = nullptr;
  if (iBytes) KOSWPlxBinaryStream::CreateMemoryStream(iBytes->data(), std::int64_t(iBytes->size()), raw);
  else KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, raw);
  oStream.Reset(raw);
  // Set on each new stream, for writing and reading alike, because both sides must agree on the
  // byte order of what is stored.
  oStream.SetEndianness(KOSPlxEndiannessExplicit);
  return oStream;
}

std::string BytesOf(const KOSWPlxBinaryStream& iStream)
{
  const void* bytes = nullptr;
  std::int64_t length = 0;
  if (FAILED(KOSWPlxBinaryStream::GetMemoryStreamBuffer(iStream.Get(), bytes, length))) return std::string();
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

HRESULT ReadEntry(const std::string& iBytes, KOSQvxCcStreamEntry& oEntry)
{
  if (iBytes.empty()) return E_FAIL;
  KOSWPlxBinaryStream stream;
  return oEntry.Unmarshal(MemoryStream(stream, &iBytes));
}

// The stream ids of an archive record: a Size count, then 32 bytes each.
HRESULT ReadStreamList(const std::string& iBytes, KOSPlxArray<KOSQvxStreamId>& oStreams)
{
  if (iBytes.empty()) return E_FAIL;
  KOSWPlxBinaryStream stream;
  MemoryStream(stream, &iBytes);
  std::uint32_t count = 0;
  if (FAILED(stream.ReadSize(count))) return E_FAIL;
  // Checked before Reserve, so a damaged count cannot ask for a huge allocation. Three ids need 96
  // bytes after the 4-byte count, a record of 100. The product is taken in 64 bits because
  // 134217728 * 32 would wrap to 0 in 32 bits.
  if (std::uint64_t(count) * KOSQvxStreamId::kSize > iBytes.size() - 4) return E_FAIL;
  KOSPlxArray<KOSQvxStreamId> streams;
  streams.Reserve(static_cast<int>(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    KOSQvxStreamId id;
    id.ReadFromStream(stream);
    if (FAILED(stream.GetState())) return stream.GetState();
    streams.Append(id);
  }
  // Handed over only after all ids were read, so a failure leaves oStreams as it was.
  oStreams = std::move(streams);
  return S_OK;
}

// Each key of iEngine in order with its record's bytes; stops when iVisit
// answers false. S_OK, or E_FAIL when a node fails to load.
template <typename Visit>
HRESULT Walk(Engine& ioEngine, Visit iVisit)
{
  Itr itr(ioEngine, tagdbFixedSizeBlobKey::newInstance(nullptr, 32));
  for (;;) {
    int found = 0;
    if (!IsOk(itr.next(found))) return E_FAIL;
    if (!found) return S_OK;
    const auto* key = itr.getKey();
    tagdbBlobRecord* record = nullptr;
    if (!IsOk(itr.get(record))) return E_FAIL;
    std::string bytes;
    if (record) {
      const void* data = nullptr;
      int length = 0;
      record->getData(data, length);
      if (data && length > 0) bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    const int size = key ? key->getRealSize() : 0;
    // A stop asked for by iVisit also ends in S_OK, so a visitor that fails must carry its error
    // out in a captured variable. The separate flag tells a key without a record from one whose
    // record is empty.
    if (!iVisit(key ? key->getData() : nullptr, size, record != nullptr, bytes)) return S_OK;
  }
}

}  // namespace

// Opens nothing. A null iKeeper is allowed: _CommitAndCloseIndex then closes the engines itself.
KOSQvxCcTagdbMgr::KOSQvxCcTagdbMgr(KOSQvxCcTagdbEngineKeeper* iKeeper, Tagdb::tagdbFileAccessObjFunc* iFileAccess)
    : _fileAccess(iFileAccess), _keeper(iKeeper)
{
}

KOSQvxCcTagdbMgr::~KOSQvxCcTagdbMgr()
{
  // Deleting an engine aborts its transaction: nothing pending is written.
  _primary.reset();
  _secondary.reset();
}

// Needs both indexes or neither, and fails on an object that is already open.
HRESULT KOSQvxCcTagdbMgr::Open(const KOSUnicodeString& iIndexDirPath)
{
  if (iIndexDirPath.IsEmpty() || IsOpen()) return E_FAIL;
  _path = iIndexDirPath;
  HRESULT hr = _OpenIndex(0);
  if (SUCCEEDED(hr)) hr = _OpenIndex(1);
  // _OpenIndex leaves its own slot empty on failure, so only a primary opened before a failing
  // secondary has to be dropped here.
  if (FAILED(hr)) _primary.reset();
  return hr;
}

// Opens just the one index named by iName. The other stays null, and the methods that need it fail
// or report it as absent.
HRESULT KOSQvxCcTagdbMgr::OpenExistingStore(const KOSUnicodeString& iIndexDirPath, const KOSUnicodeString& iName)
{
  if (iIndexDirPath.IsEmpty() || IsOpen()) return E_FAIL;
  const std::string name = iName.ConvertToUTF8();
  const int which = name == kNames[0] ? 0 : name == kNames[1] ? 1 : -1;
  if (which < 0) return E_FAIL;
  // A missing root would be created by the store's start.
  struct stat info {};
  const std::string root = KOSMakePath(iIndexDirPath.ConvertToUTF8(), kNames[which]);
  // lstat does not follow a symbolic link, so a link at this path is refused along with
  // directories and missing files.
  if (::lstat(root.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return E_FAIL;
  _path = iIndexDirPath;
  return _OpenIndex(which);
}

// Runs open, start and activate in that order and stops at the first failure. The engine enters
// its slot only when all three succeeded, so a filled slot means a running transaction.
HRESULT KOSQvxCcTagdbMgr::_OpenIndex(int iWhich)
{
  std::unique_ptr<Engine>& slot = _Index(iWhich);
  if (slot) return E_FAIL;
  auto engine = std::make_unique<Engine>(kNodeCache, kOrder);
  // Set before open, so that the engine already has the callback when it first touches its file.
  if (_fileAccess) engine->informOnFileAccess(_fileAccess);
  const KOSUnicodeString path(KOSMakePath(_path.ConvertToUTF8(), kNames[iWhich]));
  if (!IsOk(engine->open(path)) || !IsOk(engine->start(Tagdb::NoLock)) || !IsOk(engine->activate(path, 0)))
    return E_FAIL;
  slot = std::move(engine);
  return S_OK;
}

// Ends both indexes even when the first one fails. S_FALSE means that neither was open; after
// OpenExistingStore on PrimaryIndex, the primary gives S_OK, the secondary S_FALSE, and the whole
// S_OK.
HRESULT KOSQvxCcTagdbMgr::CommitAndClose()
{
  const HRESULT primary = _CommitAndCloseIndex(0);
  const HRESULT secondary = _CommitAndCloseIndex(1);
  if (FAILED(primary) || FAILED(secondary)) return E_FAIL;
  return primary == S_FALSE && secondary == S_FALSE ? S_FALSE : S_OK;
}

HRESULT KOSQvxCcTagdbMgr::_CommitAndCloseIndex(int iWhich)
{
  // Moving the engine out first empties the slot on every path, so the index counts as closed even
  // after a failed commit, and a second call gets S_FALSE.
  std::unique_ptr<Engine> engine = std::move(_Index(iWhich));
  if (!engine) return S_FALSE;
  if (engine->commit() != Tagdb::Ok) return E_FAIL;  // deleting it aborts
  // Only an engine that reports a normal end goes to the keeper, which then owns it. Otherwise it
  // is closed here and destroyed on return.
  if (_keeper && engine->hasNormalyEnded() == Tagdb::Ok) {
    _keeper->Keep(std::move(engine));
    return S_OK;
  }
  return engine->close() == Tagdb::Ok ? S_OK : E_FAIL;
}

// Reading ---------------------------------------------------------------------

HRESULT KOSQvxCcTagdbMgr::GetUrlInfos(const KOSQvxStreamId& iStreamId, KOSQvxCcStreamEntry& oEntry) const
{
  // Three outcomes that callers must keep apart: S_OK with oEntry filled, S_FALSE with oEntry
  // untouched when the stream has no record, and a failure when the lookup or the unmarshalling
  // fails.
  if (!_primary) return E_FAIL;
  Key32 key(iStreamId.GetBytes());
  std::string bytes;
  bool found = false;
  const HRESULT hr = Lookup(*_primary, key, bytes, found);
  if (FAILED(hr)) return hr;
  if (!found) return S_FALSE;
  return ReadEntry(bytes, oEntry);
}

// Answers false for a closed index and for a failed lookup too, so false alone does not prove that
// the id is free.
bool KOSQvxCcTagdbMgr::IsLockIdReserved(const KOSUuid& iLockId, bool iInSecondary) const
{
  Engine* engine = (iInSecondary ? _secondary : _primary).get();
  if (!engine) return false;
  Key16 key(iLockId.GetBytes().data());
  std::string bytes;
  bool found = false;
  return SUCCEEDED(Lookup(*engine, key, bytes, found)) && found;
}

// Gives 1 for an id reserved in the secondary index, 0 for the primary and 2 for neither. The
// secondary is asked first, so an id reserved in both gives 1.
int KOSQvxCcTagdbMgr::GetLockIdKind(const KOSUuid& iLockId) const
{
  if (IsLockIdReserved(iLockId, true)) return 1;
  if (IsLockIdReserved(iLockId, false)) return 0;
  return 2;
}

void KOSQvxCcTagdbMgr::GetLockIds(std::map<KOSUuid, std::uint8_t>& oLockIds, bool iInSecondary) const
{
  oLockIds.clear();
  Engine* engine = (iInSecondary ? _secondary : _primary).get();
  if (!engine) return;
  Walk(*engine, [&](const unsigned char* iKey, int iSize, bool iHasRecord, const std::string&) {
    // The key length filters out the 32-byte stream and archive keys. The value is 1 for a
    // reserved id and 0 for a key that is still there without a record.
    if (iSize == KOSUuid::kSize) oLockIds[KOSUuid(iKey)] = iHasRecord ? 1 : 0;
    return true;
  });
}

// Unmarshals the entries of the primary one by one and lets each add to ioStreamIdSet. The first
// stream key without a readable entry ends the walk with a failure; what was collected until then
// stays in the set.
HRESULT KOSQvxCcTagdbMgr::CheckUrlInfosOfAllStreams(std::set<KOSQvxStreamId>& ioStreamIdSet) const
{
  if (!_primary) return E_FAIL;
  HRESULT result = S_OK;
  const HRESULT walked =
      Walk(*_primary, [&](const unsigned char* iKey, int iSize, bool iHasRecord, const std::string& iBytes) {
        if (iSize != KOSQvxStreamId::kSize) return true;
        KOSQvxCcStreamEntry entry;
        result = iHasRecord ? ReadEntry(iBytes, entry) : E_FAIL;
        if (SUCCEEDED(result)) result = entry.CollectMissingStreamIds(ioStreamIdSet);
        (void)iKey;
        return SUCCEEDED(result);
      });
  // Two sources of failure: walked tells of the index itself, result of an entry the visitor could
  // not accept.
  return FAILED(walked) ? walked : result;
}

// Puts streams outside archives first, then the others grouped by archive in name order, keeping
// the given order within a group. With A and D in archive b, B in none and C in archive a, the
// list A B C D becomes B C A D.
HRESULT KOSQvxCcTagdbMgr::SortStreamsByArchive(KOSPlxArray<KOSQvxStreamId>& ioStreamIds) const
{
  KOSPlxArray<KOSQvxStreamId> outside;
  std::map<std::u16string, KOSPlxArray<KOSQvxStreamId>> archives;  // by archive name
  HRESULT hr = S_OK;
  for (const KOSQvxStreamId& id : ioStreamIds) {
    KOSQvxCcStreamEntry entry;
    hr = GetUrlInfos(id, entry);
    if (FAILED(hr)) return hr;
    KOSQvxCcUrlInfo unlocked;
    // Ids without an entry or without an unlocked URL are dropped from the result. The URL found
    // here alone decides the group.
    if (hr != S_OK || !entry.FindUnlockedUrlInfo(&unlocked)) continue;
    KOSUnicodeString directory, name;
    KOSFVSArchiveEntryId entryId;
    if (SUCCEEDED(KOSVvsCacheUtil::FromUrlToAWInfos(unlocked.GetUrl(), directory, name, entryId)))
      archives[std::u16string(name.Units())].Append(id);
    else
      outside.Append(id);
  }
  for (const auto& [name, group] : archives) outside.Append(group);
  // Replaced at the very end, so an early return leaves the caller's list unchanged.
  ioStreamIds = std::move(outside);
  return hr;
}

// Counts, for each lock id, the URL infos that list it: two URLs held by the same id give one
// warning with count 2. The walk is skipped when there is no trace to write to.
void KOSQvxCcTagdbMgr::DebugLogEntriesStillLocked() const
{
  const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace();
  if (!_primary || !trace) return;
  std::map<KOSUuid, unsigned long> counts;
  bool failed = false;
  Walk(*_primary, [&](const unsigned char*, int iSize, bool iHasRecord, const std::string& iBytes) {
    if (iSize != KOSQvxStreamId::kSize || !iHasRecord) return true;
    KOSQvxCcStreamEntry entry;
    if (FAILED(ReadEntry(iBytes, entry))) {
      // One unreadable entry ends the walk, and the error is logged in place of the partial
      // counts.
      failed = true;
      return false;
    }
    for (const KOSQvxCcUrlInfo& info : entry.GetUrlInfos())
      for (const KOSUuid& id : info.GetLockIds()) ++counts[id];
    return true;
  });
  if (failed) {
    trace->Error(__FILE__, 396, "Failed to unmarshall entry from tagdb in KOSQvxCcTagdbMgr::DebugLogEntriesStillLocked");
    return;
  }
  for (const auto& [id, count] : counts)
    trace->Warning(__FILE__, __LINE__, "Trying to clean in aggressive mode but %lu urls are still LOCKED by lock = %s",
                   count, id.ToString().c_str());
}

// The key length picks the output: 16 bytes print as a lock id with its reservation state, 32
// bytes as a stream id with its entry.
void KOSQvxCcTagdbMgr::DumpPrimaryIndex(KOSPlxTextStream& ioText) const
{
  if (!_primary) {
    ioText << "NULL INDEX 0\n";
    return;
  }
  Walk(*_primary, [&](const unsigned char* iKey, int iSize, bool iHasRecord, const std::string& iBytes) {
    ioText << "Key: ";
    if (iSize == 0) ioText << "EMPTY_KEY";
    else if (iSize == KOSUuid::kSize) ioText << KOSUuid(iKey).ToString().c_str();
    else if (iSize == KOSQvxStreamId::kSize) {
      KOSQvxStreamId id;
      std::memcpy(id._bytes, iKey, KOSQvxStreamId::kSize);
      ioText << id.DumpStreamId();
    } else
      ioText << "INVALID_KEY_LENGTH";
    ioText << "\n" << "Val: ";
    if (iSize == KOSUuid::kSize) {
      ioText << (iHasRecord ? "RESERVED\n" : "NOT RESERVED\n");
    } else if (!iHasRecord) {
      ioText << "NOT A VALID ENTRY";
    } else {
      KOSQvxCcStreamEntry entry;
      if (SUCCEEDED(ReadEntry(iBytes, entry))) {
        KOSUnicodeString text;
        entry.Dump(text, 2);
        ioText << text;
      } else {
        ioText << "NOT A VALID URL INFO";
      }
    }
    ioText << "\n";
    return true;
  });
}

void KOSQvxCcTagdbMgr::DumpSecondaryIndex(KOSPlxTextStream& ioText) const
{
  if (!_secondary) {
    ioText << "NULL INDEX 1\n";
    return;
  }
  Walk(*_secondary, [&](const unsigned char* iKey, int iSize, bool iHasRecord, const std::string& iBytes) {
    ioText << "Key: ";
    if (iSize != KOSQvxStreamId::kSize) ioText << "INVALID Key LENGTH";
    KOSQvxStreamId id;
    // The clamp keeps the copy inside the id: a longer key is cut at 32 bytes, and a shorter one
    // fills only the front.
    if (iKey && iSize > 0) std::memcpy(id._bytes, iKey, static_cast<std::size_t>(std::min(iSize, KOSQvxStreamId::kSize)));
    ioText << id.DumpStreamId() << "\n" << "Val: ";
    KOSPlxArray<KOSQvxStreamId> streams;
    if (!iHasRecord) ioText << "INVALID RECORD";
    else if (SUCCEEDED(ReadStreamList(iBytes, streams))) ioText << KOSQvxCcDumpStreamIdList(streams);
    else ioText << "INVALID RECORD";
    ioText << "\n";
    return true;
  });
}

// Writing ---------------------------------------------------------------------

HRESULT KOSQvxCcTagdbMgr::ApplyLockIdOrder(KOSQvxCcIndexOrderBase* iOrder)
{
  if (!iOrder) return E_FAIL;
  KOSUuid id = KOSUuid::Null();
  bool lock = false;
  Engine* engine = nullptr;
  // The kind of order picks the index: an lsid is reserved in the primary, a dlid in the
  // secondary.
  if (KOSQvxCcLockUnlockLsidOrder* lsid = iOrder->AsLsid()) {
    id = lsid->GetLsid(), lock = lsid->IsLock(), engine = _primary.get();
  } else if (KOSQvxCcDlidIndexOrder* dlid = iOrder->AsDlid()) {
    id = dlid->GetDlid(), lock = dlid->IsLock(), engine = _secondary.get();
  } else {
    return E_FAIL;
  }
  if (!engine) return E_FAIL;
  Key16 key(id.GetBytes().data());
  std::string bytes;
  bool found = false;
  HRESULT hr = Lookup(*engine, key, bytes, found);
  if (FAILED(hr)) return hr;
  // The index is already in the wanted state, so locking a reserved id or unlocking an unknown one
  // succeeds without a write.
  if (found == lock) return S_OK;
  const std::string reserved(1, static_cast<char>(kReserved));
  return Store(*engine, key, lock ? &reserved : nullptr);
}

// An entry left without URLs is taken out of the index instead of being stored empty. Callers
// check _primary first, as it is dereferenced here unchecked.
HRESULT KOSQvxCcTagdbMgr::_StoreEntry(const KOSQvxStreamId& iStreamId, const KOSQvxCcStreamEntry& iEntry)
{
  Key32 key(iStreamId.GetBytes());
  if (iEntry.GetUrlInfos().IsEmpty()) return Store(*_primary, key, nullptr);
  KOSWPlxBinaryStream stream;
  const HRESULT hr = iEntry.Marshal(MemoryStream(stream));
  if (FAILED(hr)) return hr;
  const std::string bytes = BytesOf(stream);
  return Store(*_primary, key, &bytes);
}

// Applies all orders to one local entry and stores it once at the end. An order that fails returns
// before the store, so the stream's record and the lists filled below stay as they were.
HRESULT KOSQvxCcTagdbMgr::ApplyUrlOrders(const KOSQvxStreamId& iStreamId, const KOSQvxCcStreamOrders& iOrders,
                                         KOSQvxCcCacheUrlEntries& ioNewUrls, bool& oCleanable)
{
  oCleanable = false;
  if (!_primary || iOrders.IsEmpty()) return E_FAIL;
  KOSQvxCcStreamEntry entry;
  HRESULT hr = GetUrlInfos(iStreamId, entry);
  if (FAILED(hr)) return hr;  // a failed lookup never becomes a fresh entry
  bool changed = false;
  KOSPlxArray<KOSUuid> added;
  KOSPlxArray<KOSVVSUrl> newUrls;
  for (const KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>& order : iOrders) {
    bool orderChanged = false;
    if (!order) return E_FAIL;
    if (KOSQvxCcLockIndexOrder* lock = order->AsLock()) {
      bool newUrl = false;
      hr = entry.ApplyLockOrder(lock, orderChanged, &added, &newUrl, this);
      if (SUCCEEDED(hr) && newUrl) newUrls.Append(lock->GetUrl());
    } else if (KOSQvxCcUnlockIndexOrder* unlock = order->AsUnlock()) {
      hr = entry.ApplyUnlockOrder(unlock, orderChanged);
    } else {
      return E_FAIL;
    }
    if (FAILED(hr)) return hr;
    changed = changed || orderChanged;
  }
  // With no change there is nothing to write, and oCleanable stays false even if the entry has an
  // unlocked URL.
  if (!changed) return S_OK;
  if (FAILED(hr = _StoreEntry(iStreamId, entry))) return hr;
  // Done after the store, so a failed write leaves no trace in _lockedStreams, _cleanableStreams
  // or ioNewUrls.
  for (const KOSUuid& id : added) _lockedStreams[id].Append(iStreamId);
  if (entry.FindUnlockedUrlInfo()) {
    _cleanableStreams.Append(iStreamId);
    oCleanable = true;
  }
  for (const KOSVVSUrl& url : newUrls)
    ioNewUrls.Append(KOSPlxSR<KOSQvxCcCacheUrlEntry>(new KOSQvxCcCacheUrlEntry(url, iStreamId, entry.GetSize())));
  return S_OK;
}

// Moves the unlocked URLs out of the stream's entry and reports them in ioUrls only once the
// reduced entry is stored. S_FALSE also covers a stream without an entry.
HRESULT KOSQvxCcTagdbMgr::TakeUnlockedUrls(const KOSQvxStreamId& iStreamId, KOSQvxCcCacheUrlEntries& ioUrls,
                                           std::uint64_t& oSize)
{
  if (!_primary) return E_FAIL;
  oSize = 0;
  KOSQvxCcStreamEntry entry;
  HRESULT hr = GetUrlInfos(iStreamId, entry);
  if (hr != S_OK) return hr;
  KOSPlxArray<KOSQvxCcUrlInfo> removed;
  if (entry.ExtractUnlockedUrlInfos(removed)) return S_FALSE;
  if (FAILED(hr = _StoreEntry(iStreamId, entry))) return hr;
  for (const KOSQvxCcUrlInfo& info : removed) {
    ioUrls.Append(
        KOSPlxSR<KOSQvxCcCacheUrlEntry>(new KOSQvxCcCacheUrlEntry(info.GetUrl(), iStreamId, entry.GetSize())));
    // The size is added once per removed URL: three URLs of a 100-byte stream give 300. The
    // unknown-size marker is left out, as adding it would spoil the sum.
    if (entry.GetSize() != KOSQvxCcUnknownSize) oSize += entry.GetSize();
  }
  return S_OK;
}

// A missing archive is S_OK with oFound false and oStreams untouched, so callers pass in an empty
// array. They must also have checked _secondary.
HRESULT KOSQvxCcTagdbMgr::_ReadArchive(const KOSQvxStreamId& iArchiveKey, KOSPlxArray<KOSQvxStreamId>& oStreams,
                                       bool& oFound) const
{
  Key32 key(iArchiveKey.GetBytes());
  std::string bytes;
  HRESULT hr = Lookup(*_secondary, key, bytes, oFound);
  if (SUCCEEDED(hr) && oFound) hr = ReadStreamList(bytes, oStreams);
  return hr;
}

// Writes the layout ReadStreamList expects: two ids make 4 + 64 = 68 bytes. An empty list takes
// the key out, so a stored archive has at least one stream.
HRESULT KOSQvxCcTagdbMgr::_StoreArchive(const KOSQvxStreamId& iArchiveKey, const KOSPlxArray<KOSQvxStreamId>& iStreams)
{
  Key32 key(iArchiveKey.GetBytes());
  if (iStreams.IsEmpty()) return Store(*_secondary, key, nullptr);
  KOSWPlxBinaryStream stream;
  MemoryStream(stream).WriteSize(static_cast<std::uint32_t>(iStreams.Size()));
  for (const KOSQvxStreamId& id : iStreams) id.WriteInStream(stream);
  // The single writes are not tested, so the stream state must be looked at before the bytes are
  // taken.
  if (FAILED(stream.GetState())) return stream.GetState();
  const std::string bytes = BytesOf(stream);
  return Store(*_secondary, key, &bytes);
}

HRESULT KOSQvxCcTagdbMgr::AddStreamToArchive(const KOSQvxCcCacheUrlEntry* iUrl, std::uint64_t& ioTotalSize)
{
  if (!_secondary || !iUrl) return E_FAIL;
  const KOSQvxStreamId archive = KOSQvxCcUrlInfo::GetStreamId(iUrl->GetUrl());
  KOSPlxArray<KOSQvxStreamId> streams;
  bool found = false;
  HRESULT hr = _ReadArchive(archive, streams, found);
  if (FAILED(hr)) return hr;
  // Adding a stream that is already listed writes nothing, so repeating the call is harmless to
  // the record.
  if (!streams.Locate(iUrl->GetStreamId())) {
    streams.Append(iUrl->GetStreamId());
    if (FAILED(hr = _StoreArchive(archive, streams))) return hr;
  }
  const std::uint64_t size = iUrl->GetSize();
  // Only the URL that creates the archive's record counts: a first stream of size 500 adds 500,
  // and a second one in the same archive adds nothing.
  if (!found && size != KOSQvxCcUnknownSize && size > 0) ioTotalSize += size;
  return S_OK;
}

// oArchiveEmptied becomes true only when this call removed the last stream. An unknown archive
// gives S_FALSE, and a stream that is not listed gives S_OK without a write.
HRESULT KOSQvxCcTagdbMgr::RemoveStreamFromArchive(const KOSQvxCcCacheUrlEntry* iUrl, bool& oArchiveEmptied)
{
  oArchiveEmptied = false;
  if (!_secondary || !iUrl) return E_FAIL;
  const KOSQvxStreamId archive = KOSQvxCcUrlInfo::GetStreamId(iUrl->GetUrl());
  KOSPlxArray<KOSQvxStreamId> streams;
  bool found = false;
  HRESULT hr = _ReadArchive(archive, streams, found);
  if (FAILED(hr)) return hr;
  if (!found) return S_FALSE;
  if (!streams.RemoveValue(iUrl->GetStreamId())) return S_OK;
  if (FAILED(hr = _StoreArchive(archive, streams))) return hr;
  oArchiveEmptied = streams.IsEmpty();
  return S_OK;
}

// Takes the archive's record out and turns it around: archive X with streams 1 and 2 appends X
// under both 1 and 2. Calls for several archives can share the map, which then lists the archives
// by stream.
HRESULT KOSQvxCcTagdbMgr::TakeArchiveStreams(const KOSQvxStreamId& iArchiveKey,
                                             std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>>& ioArchivesOfStream)
{
  if (!_secondary) return E_FAIL;
  KOSPlxArray<KOSQvxStreamId> streams;
  bool found = false;
  HRESULT hr = _ReadArchive(iArchiveKey, streams, found);
  if (FAILED(hr)) return hr;
  if (!found) return S_FALSE;
  Key32 key(iArchiveKey.GetBytes());
  // Done before the map is filled, so a failed write adds nothing to it.
  if (FAILED(hr = Store(*_secondary, key, nullptr))) return hr;
  for (const KOSQvxStreamId& id : streams) ioArchivesOfStream[id].Append(iArchiveKey);
  return S_OK;
}

// Works on the primary only; the archive records in the secondary are left alone. _StoreEntry
// takes the stream's key out if no URL remains.
HRESULT KOSQvxCcTagdbMgr::RemoveUrlsInArchives(const KOSQvxStreamId& iStreamId,
                                               const std::set<KOSQvxStreamId>& iArchiveKeys)
{
  if (!_primary) return E_FAIL;
  KOSQvxCcStreamEntry entry;
  HRESULT hr = GetUrlInfos(iStreamId, entry);
  if (hr != S_OK) return hr;
  if (FAILED(hr = entry.RemoveUrlInfosOfStreams(iArchiveKeys))) return hr;
  return _StoreEntry(iStreamId, entry);
}
