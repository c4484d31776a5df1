#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>

#include "KOSHResult.h"
#include "KOSQvxPowerIOIndexDelete.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "tagdbEngine.h"
#include "tagdbItr.h"

// The 40-byte head of a record of the single-process index, stored as it is
// in memory (little-endian), followed by the cache URL and its zero byte.
struct KOSQvxPowerIOEntryMetadata {
  enum : std::uint32_t {
    kCleanable = 1u << 0,     // non-weak: a clean candidate; weak: goes with its last lock
    kWeak = 1u << 2,          // the file belongs to another entry; its size does not count
    kCommited = 1u << 3,      // the stream is fully in the cache
    kUnderTransfer = 1u << 4  // downloaded asynchronously (stays after the commit)
  };
  static constexpr int kLockShift = 5;  // bit 5 + n: lock id n
  static constexpr std::uint32_t kLockIds = 27;
  static constexpr int kHeadSize = 40;

  double score = 0;
  double normalizedScore = 0;  // score per KB (score when the size is 0); key among the candidates
  std::uint32_t firstAccess = 0;
  std::uint32_t lastAccess = 0;
  std::uint32_t hits = 0;
  std::uint32_t size = 0;  // KB
  std::uint32_t lock = 0;
  std::uint32_t reserved = 0;

  bool Is(std::uint32_t iBit) const { return (lock & iBit) != 0; }
  void Set(std::uint32_t iBit, bool iOn) { lock = iOn ? lock | iBit : lock & ~iBit; }
  bool IsLocked() const { return lock >= (1u << kLockShift); }
  static std::uint32_t LockBit(std::uint32_t iId) { return 1u << (kLockShift + iId); }
  void Rescore() { normalizedScore = size == 0 ? score : score / size; }
};
static_assert(sizeof(KOSQvxPowerIOEntryMetadata) == KOSQvxPowerIOEntryMetadata::kHeadSize);
static_assert(std::endian::native == std::endian::little, "records are stored in memory order");

// One entry as the operations change it: the head and the URL.
struct KOSQvxPowerIOEntry {
  KOSQvxPowerIOEntryMetadata met;
  std::string url;

  // Reads a stored record; false when it is shorter than 41 bytes or its URL
  // does not end with its zero byte (a damaged record).
  bool Read(const void* iBytes, int iLength);
  // A C-allocator buffer of 41 + URL bytes for the store to take; null when
  // it cannot be allocated.
  char* Write(int& oLength) const;
};

// The index of the single-process engine: one Tagdb store "<cache dir>/Index/
// Index_Main" of stream identifiers to entries, beside the in-memory clean
// candidates. Its transaction stays open between flushes. Sizes are in KB.
// One thread at a time (the engine's callers serialise every call); it
// assumes that its process alone uses the index directory.
//
// Failures that a damaged store or a caller can cause (a store that did not
// open, a failed Tagdb get or set, a damaged record) are answered with
// E_FAIL and change nothing more; a failed allocation ends the process.
class KOSQvxPowerIOIndexBasics {
 public:
  using Engine = Tagdb::tagdbEngine<Tagdb::tagdbShaStringKey, Tagdb::tagdbBlobRecordDouble>;
  using Iterator = Tagdb::tagdbItr<Tagdb::tagdbShaStringKey, Tagdb::tagdbBlobRecordDouble>;
  // Seconds since 1970 in 32 bits; a test may install its own.
  using Clock = std::uint32_t (*)();

  KOSQvxPowerIOIndexBasics(const char* iCacheDir, std::uint64_t iSizeKB, std::uint64_t iMaxSizeKB,
                           std::uint32_t iStrategy, bool iCheckFiles);
  KOSQvxPowerIOIndexBasics(const KOSQvxPowerIOIndexBasics&) = delete;
  KOSQvxPowerIOIndexBasics& operator=(const KOSQvxPowerIOIndexBasics&) = delete;
  // Commits the store and closes it.
  virtual ~KOSQvxPowerIOIndexBasics();

  // True when the store opened and its transaction started.
  bool IsOpened() const { return _opened; }

  // The entry of iId in oEntry: 0; 1 when absent (a weak entry whose file is
  // gone is deleted and absent); E_FAIL when the store fails or the record
  // is damaged.
  HRESULT GetMainEntryRecord(const KOSQvxStreamId& iId, KOSQvxPowerIOEntry& oEntry);
  // Stores oEntry under iId: 0, or E_FAIL when the store refuses it.
  HRESULT PutMainEntryRecord(const KOSQvxStreamId& iId, const KOSQvxPowerIOEntry& iEntry);
  // Deletes the entry of iId: 0 or E_FAIL.
  HRESULT DeleteMainEntryRecord(const KOSQvxStreamId& iId);
  // Asks the size of the entry's file and stores it in ioEntry with its new
  // normalized score (the size stays 0 when it cannot be read): 0.
  HRESULT UpdateSize(const KOSQvxStreamId& iId, KOSQvxPowerIOEntry& ioEntry);
  double Score(double iPrevious, std::uint32_t iFirst, std::uint32_t iLast, std::uint32_t iNow,
               std::uint32_t iHits) const;
  // Makes ioEntry a clean candidate under a score no candidate holds and
  // stores it: 0; E_FAIL for a weak entry (marked cleanable, not a candidate)
  // or a failed store.
  HRESULT InsertEntryDeleteIndex(const KOSQvxStreamId& iId, KOSQvxPowerIOEntry& ioEntry);
  // The size of a committed entry: 0; 1 when absent or not committed.
  HRESULT GetSizeOfStream(const KOSQvxStreamId& iId, std::uint32_t& oKB);
  HRESULT GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownloaded, std::uint64_t& oSize) const;

  // Cleaning and checks.
  // Evicts unlocked, committed, non-weak candidates whose file could be
  // deleted. Mode 0 sweeps (0 when something went, else 1); mode 1 stops
  // once iTargetKB went (0), else 1; other modes sweep and answer 1.
  // E_FAIL when the store cannot be committed.
  HRESULT Clean(std::uint32_t iMode, std::uint64_t iTargetKB);
  // Cleans as the strategy decides, then commits and restarts the store: 0
  // or E_FAIL.
  HRESULT Flush();
  // Rebuilds the candidates and the size from the store, dropping entries
  // whose file is gone and clearing the lock ids of iReleasedMask: 0 or E_FAIL.
  HRESULT MakeCacheCleanableMemory(std::uint32_t iReleasedMask, bool iCheck);
  HRESULT CheckCacheCoherency(std::uint32_t iReleasedMask, bool iCheck);
  // 0 all files present; 1 entries removed (iRepair); E_UNEXPECTED at the
  // first missing file without iRepair; E_FAIL when the store cannot be read.
  HRESULT CheckCacheIntegrity(bool iRepair);
  // Sizes of the uncommitted, non-weak entries: unlocked cleanable, unlocked
  // other, locked.
  void ComputeSizeCleanCandidate(std::uint64_t& oCleanableKB, std::uint64_t& oNotCleanableKB,
                                 std::uint64_t& oLockedKB);

  static void SetClock(Clock iClock);
  static std::uint32_t Now();

  // For tests and diagnosis.
  std::uint64_t GetSize() const { return _size; }
  bool IsUpdated() const { return _isUpdated; }
  std::uint32_t GetHitNormalizer() const { return _hitNormalizer; }
  std::uint32_t GetNbFound() const { return _nbFound; }
  std::uint32_t GetNbMissed() const { return _nbMissed; }
  std::uint32_t GetNbWeak() const { return _nbWeak; }
  KOSQvxPowerIOIndexDelete* GetDeleteIndex() const { return _dbDelete.get(); }
  const std::string& GetMainPath() const { return _maindb; }

 protected:
  // Both engines exist.
  bool _Ready() const { return _opened && _dbMain && _dbDelete; }
  // Opens _maindb on a new engine and starts it.
  bool _OpenMain();
  // Commits and restarts the store.
  bool _CommitAndRestart();
  // The long URL of an entry, and whether its file exists.
  static KOSUnicodeString _LongUrl(const KOSQvxStreamId& iId, const std::string& iUrl);
  static bool _FileExists(const KOSQvxStreamId& iId, const std::string& iUrl);
  // Deletes the entry's file: 0 deleted or gone, 1 kept (in use), E_FAIL.
  static HRESULT _DeleteFile(const KOSQvxStreamId& iId, const std::string& iUrl);

  std::uint64_t _size = 0;  // sum of the committed, non-weak entries' sizes
  std::uint64_t _maxSize = 0;
  std::uint32_t _strg = 0;
  std::uint32_t _hitNormalizer = 2;  // one more than the largest hit count since its reset
  bool _opened = false;
  std::unique_ptr<Engine> _dbMain;
  std::unique_ptr<KOSQvxPowerIOIndexDelete> _dbDelete;
  std::string _indexDir, _maindb, _deletePath;
  std::uint32_t _nbFound = 0, _nbMissed = 0;
  std::uint64_t _sizeFound = 0, _sizeDownloaded = 0;
  std::uint32_t _nbWeak = 0;
  bool _isUpdated = false;  // clean candidates may be waiting
  bool _checkFiles = false;
};
