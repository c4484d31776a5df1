#pragma once

#include <cstdint>
#include <map>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

// Local-save id -> the stream ids it holds, in the map's key order.
using KOSQvxCcLsidToStreamIds = std::map<KOSUuid, KOSPlxArray<KOSQvxStreamId>>;

// The layout of one index generation, ConcurrentStreamCache/IndexAndJournals<n>,
// and its list files. A plain value; one thread at a time per object. The
// files are not locked here: callers hold the cache's named locks. File names
// given to the list operations must be plain names (E_INVALIDARG otherwise).
class KOSQvxCcDirPathsVariable {
 public:
  // Binds iFixed (one reference taken) and generation iNumSwitch, only when
  // iFixed is given and iNumSwitch >= 0; otherwise nothing changes.
  void Init(KOSQvxCcDirPathsFixed* iFixed, int iNumSwitch);
  bool IsValid() const { return _fixed && !_numSwitch.empty(); }

  // Creates the generation's "Index", "DeletedUrls" and "ProcessLsIds" (and
  // so the generation); failures are not reported.
  void CreateDirIfNecessary() const;

  // Paths; the object must be bound (an unbound one gives "").
  KOSUnicodeString GetIndexAndJournalsDirPath() const;
  KOSUnicodeString GetIndexDirPath() const;
  KOSUnicodeString GetDeletedUrlsDirPath() const;
  KOSUnicodeString GetProcessLsIdsDirPath() const;
  KOSUnicodeString GetCumulArchiveCacheUrlPath() const;
  KOSUnicodeString GetCacheUrlsToDelPath() const;
  KOSUnicodeString GetLsidVsListOfUrlServersPath() const;
  // The sibling ConcurrentStreamCache/IndexAndJournals<n>TempoDirForCleaning.
  KOSUnicodeString GetTempoDirForCleaningPath() const;

  // "Index", "DeletedUrls", "ProcessLsIds", or "IndexAndJournals"/"" for the
  // generation: S_OK; another name: "" and 0x80004005.
  HRESULT GetDirPathByName(const KOSUnicodeString& iName, KOSUnicodeString& oPath) const;

  // DeletedUrls/iFileName opened with iOpenMode ("ab", "wb") gets the ids
  // from iFirstIndex (1-based) to the last: the open failure or the stream's
  // state; 1 (nothing touched) when iFirstIndex is past the last id.
  HRESULT AppendDeletedUrls(const char* iOpenMode, const KOSUnicodeString& iFileName,
                            const KOSPlxArray<KOSQvxStreamId>& iStreamIds, int iFirstIndex) const;
  // Rewrites DeletedUrls/iFileName with the ids from iFirstIndex; when none
  // remain the file is moved into "FilesToRemove" instead (write-through)
  // and the move's result returned.
  HRESULT RewriteDeletedUrls(const KOSUnicodeString& iFileName, const KOSPlxArray<KOSQvxStreamId>& iStreamIds,
                             int iFirstIndex) const;
  // Appends the ids of DeletedUrls/iFileName to the empty ioStreamIds
  // (0x80004005 when not empty) until a read fails; the open's result.
  HRESULT ReadDeletedUrls(const KOSUnicodeString& iFileName, KOSPlxArray<KOSQvxStreamId>& ioStreamIds) const;

  // One record per entry, appended ("ab") or as the new content ("wb");
  // 1 without touching the file for an empty map appended. The open failure
  // or the stream's state.
  HRESULT WriteLsidVsListOfUrlServers(const KOSQvxCcLsidToStreamIds& iMap, bool iAppend) const;
  // Reads every whole record into the empty oMap (0x80004005 otherwise);
  // records of one id merge. 1 for a missing file or no record; else the
  // state after the last record (a failure when one was cut short).
  HRESULT ReadLsidVsListOfUrlServers(KOSQvxCcLsidToStreamIds& oMap) const;

  // Appends the pairs of ProcessLsIds/iHostName to the two arrays (of equal
  // length, else 0x80004005), skipping null UUIDs; oFileExisted tells
  // whether the file opened. S_OK.
  HRESULT ReadProcessLsIds(const KOSUnicodeString& iHostName, KOSPlxArray<int>& ioProcessIds,
                           KOSPlxArray<KOSUuid>& ioLsIds, bool& oFileExisted) const;
  // Rewrites ProcessLsIds/iHostName with the pairs whose UUID is not null;
  // with no pair the file is moved into "FilesToRemove" (write-through), the
  // move's failure returned only when iFileExisted.
  HRESULT WriteProcessLsIds(const KOSUnicodeString& iHostName, const KOSPlxArray<int>& iProcessIds,
                            const KOSPlxArray<KOSUuid>& iLsIds, bool iFileExisted) const;

 private:
  KOSUnicodeString _In(const KOSUnicodeString& iDir, const char* iName) const;
  HRESULT _ListFile(const KOSUnicodeString& iDir, const KOSUnicodeString& iFileName, KOSUnicodeString& oPath) const;
  HRESULT _WriteIds(const KOSUnicodeString& iPath, const char* iMode, const KOSPlxArray<KOSQvxStreamId>& iIds,
                    int iFirstIndex) const;

  KOSPlxSR<KOSQvxCcDirPathsFixed> _fixed;  // empty while unbound
  std::string _numSwitch;                  // the generation in decimal, empty while unbound
};
