#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "KOSAsyncTrace.h"
#include "KOSHResult.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"
#include "KOSVvsCacheUtil.h"

class KOSQvxCcDirPathsFixed;

// The cleaner's set of updated files: a directory key to file names.
using KOSQvxCcUpdatedFiles = std::map<KOSUnicodeString, std::set<KOSUnicodeString>>;

// What is still used and what waits for deletion in one generation, kept in
// one list file of the generation, and the deletion of what nothing uses.
// Belongs to one cleaner run (under "IndexingGuard.lck"); no lock.
class KOSQvxCcFilesToRemoveStrategy {
 public:
  KOSQvxCcFilesToRemoveStrategy();
  virtual ~KOSQvxCcFilesToRemoveStrategy() = default;
  KOSQvxCcFilesToRemoveStrategy(const KOSQvxCcFilesToRemoveStrategy&) = delete;
  KOSQvxCcFilesToRemoveStrategy& operator=(const KOSQvxCcFilesToRemoveStrategy&) = delete;

  // Binds the generation and loads its list: 0, 1 for a missing file, a
  // failure for a cut file; 0x80004005 when already bound, iDirPaths is not
  // valid or the lists are not empty.
  virtual HRESULT Read(const KOSQvxCcDirPathsVariable& iDirPaths) = 0;
  // Saves the lists when they changed (else 1, nothing touched); a saved
  // file's name goes under "IndexAndJournals" in ioUpdatedFiles when given.
  virtual HRESULT Write(KOSQvxCcUpdatedFiles* ioUpdatedFiles) = 0;
  virtual HRESULT AddAUsedFile(const KOSVVSUrl& iUrl, std::int64_t iSize) = 0;
  virtual HRESULT AddAFileToRemove(const KOSVVSUrl& iUrl, std::int64_t iSize) = 0;
  virtual HRESULT AddAFileMaybeToRemove(const KOSVVSUrl& iUrl) = 0;
  virtual HRESULT Delete() = 0;

  bool IsChanged() const { return _changed; }

 protected:
  // 0x80004005 unless the strategy may bind iDirPaths now.
  HRESULT _Bind(const KOSQvxCcDirPathsVariable& iDirPaths, bool iListsEmpty);
  void _Updated(KOSQvxCcUpdatedFiles* ioUpdatedFiles, const char* iName) const;
  // Moves the generation's list iName to the trash (write-through).
  HRESULT _Trash(const KOSUnicodeString& iPath, const char* iName) const;

  bool _changed = false;
  KOSQvxCcDirPathsVariable _dirPaths;  // unbound until the first Read
  KOSAsync::Trace _trace;              // "PV2"
};

struct KOSQvxCcArchiveEntryLess {
  bool operator()(const KOSFVSArchiveEntryId& a, const KOSFVSArchiveEntryId& b) const;
};
using KOSQvxCcArchiveEntries = std::set<KOSFVSArchiveEntryId, KOSQvxCcArchiveEntryLess>;

// Archive storage: per archive (by name), its directory, its used entries and
// its entries to remove with their size sums; file "CumulArchiveCacheUrl".
class KOSQvxCcFilesToRemoveAW final : public KOSQvxCcFilesToRemoveStrategy {
 public:
  HRESULT Read(const KOSQvxCcDirPathsVariable& iDirPaths) override;
  HRESULT Write(KOSQvxCcUpdatedFiles* ioUpdatedFiles) override;
  HRESULT AddAUsedFile(const KOSVVSUrl& iUrl, std::int64_t iSize) override;
  // 0x80004005 for an entry not used.
  HRESULT AddAFileToRemove(const KOSVVSUrl& iUrl, std::int64_t iSize) override;
  HRESULT AddAFileMaybeToRemove(const KOSVVSUrl& iUrl) override;
  // Deletes each archive without used entry that has entries to remove.
  HRESULT Delete() override;

  std::map<KOSUnicodeString, KOSUnicodeString> _ArchiveDirs;
  std::map<KOSUnicodeString, KOSQvxCcArchiveEntries> _LockedEntries;
  std::map<KOSUnicodeString, std::int64_t> _LockedSizes;
  std::map<KOSUnicodeString, KOSQvxCcArchiveEntries> _UnlockedEntries;
  std::map<KOSUnicodeString, std::int64_t> _UnlockedSizes;

 private:
  void _TraceLine(const char* iWhat, const KOSUnicodeString& iName, const KOSVVSUrl& iUrl);
};

// Per-file storage: the cache URLs to release; file "CacheUrlsToDel".
class KOSQvxCcFilesToRemovePW final : public KOSQvxCcFilesToRemoveStrategy {
 public:
  HRESULT Read(const KOSQvxCcDirPathsVariable& iDirPaths) override;
  HRESULT Write(KOSQvxCcUpdatedFiles* ioUpdatedFiles) override;
  HRESULT AddAUsedFile(const KOSVVSUrl& iUrl, std::int64_t iSize) override;
  HRESULT AddAFileToRemove(const KOSVVSUrl& iUrl, std::int64_t iSize) override;
  // Not supported: 0x80004005.
  HRESULT AddAFileMaybeToRemove(const KOSVVSUrl& iUrl) override;
  // Releases each URL; one that cannot be released stays.
  HRESULT Delete() override;

  std::map<KOSUnicodeString, KOSVVSUrl> _UrlsToDelete;  // by text
};

// The strategy of the cache environment ("AW": archives, else per file).
class KOSQvxCcFilesToRemoveManager {
 public:
  KOSQvxCcFilesToRemoveManager();
  explicit KOSQvxCcFilesToRemoveManager(bool iArchives);

  HRESULT Read(const KOSQvxCcDirPathsVariable& iDirPaths) { return _s ? _s->Read(iDirPaths) : E_FAIL; }
  HRESULT Write(KOSQvxCcUpdatedFiles* ioUpdatedFiles) { return _s ? _s->Write(ioUpdatedFiles) : E_FAIL; }
  HRESULT AddAUsedFile(const KOSVVSUrl& iUrl, std::int64_t iSize) { return _s ? _s->AddAUsedFile(iUrl, iSize) : E_FAIL; }
  HRESULT AddAFileToRemove(const KOSVVSUrl& iUrl, std::int64_t iSize)
  {
    return _s ? _s->AddAFileToRemove(iUrl, iSize) : E_FAIL;
  }
  HRESULT AddAFileMaybeToRemove(const KOSVVSUrl& iUrl) { return _s ? _s->AddAFileMaybeToRemove(iUrl) : E_FAIL; }
  HRESULT Delete() { return _s ? _s->Delete() : E_FAIL; }
  KOSQvxCcFilesToRemoveStrategy* GetStrategy() const { return _s.get(); }

  // Loads the current generation's list, deletes what can go and saves: the
  // first failure (a failed save is 0x80004005), 0x80004005 without iFixed.
  static HRESULT PurgeFromGlobalInformation(KOSQvxCcDirPathsFixed* iFixed);

 private:
  std::unique_ptr<KOSQvxCcFilesToRemoveStrategy> _s;
};
