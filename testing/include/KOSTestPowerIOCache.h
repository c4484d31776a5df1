/*
 * Stands in for a cache engine so that a test can script what the engine answers and then inspect
 * what it was asked. A call made through the interface reaches one of the protected overrides,
 * which logs it in calls, fills the outputs from public members and picks a return code. That code
 * comes from the shared result, from a queue in answers, from a sizes entry or from the
 * interface's own default. The test sets these members before the call and reads calls and
 * lockByteCalls afterwards; nothing here clears the logs, so they grow over the object's life.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "KOSAsyncTrace.h"
#include "KOSIQvxPowerIOCache.h"

// A cache engine that does nothing but record: each virtual appends its name
// and its arguments ("_Name a|b|c", in the trace's text forms) to calls and
// answers `result` (or the next answer queued in `answers` under its name),
// filling its outputs from the members below. With `sizes` filled,
// _GetSizeOfStreamByte answers per stream (S_FALSE and 0 for one not listed).
// The virtuals
// that have a default in the interface run that default instead when
// useDefaults is set (they are still recorded). One thread.
//
//   kostest::RecordingPowerIOCache engine;
//   engine.result = S_FALSE;
//   EXPECT_EQ(engine.Clean(), S_FALSE);   // engine.calls == {"_Clean"}

namespace kostest {

class RecordingPowerIOCache : public KOSIQvxPowerIOCache {
 public:
  explicit RecordingPowerIOCache(const char* iName = "RECORDER") : KOSIQvxPowerIOCache(iName) {}

  // One entry per virtual call in the order of arrival, added before any default runs, so calls
  // that a default makes back into this object come after it.
  std::vector<std::string> calls;
  HRESULT result = S_OK;
  // Affects only the overrides that test it; the others keep answering from the members below.
  bool useDefaults = false;
  // Outputs of the virtuals.
  KOSVVSUrl cacheUrl;
  unsigned char underTransfer = 0;
  unsigned char belongs = 0;
  // Handed out exactly as set, with no conversion from sizeBytes or sizes, so a test that needs
  // the sizes to agree must set each one.
  unsigned int sizeKB = 0;
  std::int64_t sizeBytes = 0;
  unsigned char byteExact = 0;
  // Shared output: _GetLSId, _GetDLId and, without useDefaults, _OnPowerIOLockByteCreation all
  // hand out this same id until the test changes it.
  KOSUuid lockId;
  std::uint64_t sizeFound = 0, sizeDownload = 0, sizeCache = 0;
  // Not a running count: without useDefaults, start and end both report this value unchanged, so a
  // test that wants nesting sets it between calls.
  int depth = 0;
  // Answers by virtual name ("_CheckCacheIntegrity"), used once each, in order.
  std::map<std::string, std::deque<HRESULT>> answers;
  // A failing result is returned with the caller's outputs left untouched. With a success code,
  // bytes is reported and marked byte exact.
  struct StreamSize {
    KOSQvxResourceReference ref;
    std::int64_t bytes;
    HRESULT result;
  };
  std::vector<StreamSize> sizes;
  // The lock-byte calls, with the session as it was when the call ended.
  struct LockByteCall {
    KOSQvxResourceReference ref;
    KOSUuid session;
    // 1 for a creation, 0 for a deletion.
    unsigned char creation;
  };
  std::vector<LockByteCall> lockByteCalls;

  // The names of the calls recorded, in order, without their arguments.
  std::vector<std::string> Names() const
  {
    std::vector<std::string> names;
    // The name ends at the first space, so "_FlushCache 1" gives "_FlushCache". A call without
    // arguments has no space; find then returns npos and substr keeps the whole text.
    for (const std::string& call : calls) names.push_back(call.substr(0, call.find(' ')));
    return names;
  }

 protected:
  HRESULT _FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl, unsigned char& oUnderTransfer) override
  {
    _Record("_FindUrl", iRef);
    oCacheUrl = cacheUrl;
    oUnderTransfer = underTransfer;
    return _Result("_FindUrl");
  }
  HRESULT _GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB) override
  {
    _Record("_GetSizeOfStreamKByte", iRef);
    oSizeKB = sizeKB;
    return result;
  }
  HRESULT _GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize,
                               unsigned char& oByteExact) override
  {
    _Record("_GetSizeOfStreamByte", iRef);
    // The default takes precedence over sizes and sizeBytes, which are then not consulted here.
    if (useDefaults) return KOSIQvxPowerIOCache::_GetSizeOfStreamByte(iRef, oSize, oByteExact);
    if (!sizes.empty()) {
      // The first entry with an equal reference wins, so a later duplicate is never reached.
      for (const StreamSize& size : sizes)
        if (size.ref == iRef) {
          if (FAILED(size.result)) return size.result;
          oSize = size.bytes;
          oByteExact = 1;
          return size.result;
        }
      oSize = 0;
      oByteExact = 0;
      return S_FALSE;
    }
    oSize = sizeBytes;
    oByteExact = byteExact;
    return result;
  }
  HRESULT _InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst, const KOSQvxResourceReference& iSecond,
                                        const KOSVVSUrl& iCacheUrl) override
  {
    _Record("_InjectUrlIntoCacheAndReindex", iFirst, iSecond, iCacheUrl);
    return result;
  }
  HRESULT _CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl,
                              unsigned char iAsyncRequest) override
  {
    _Record("_CreateUrlIntoCache", iRef, static_cast<int>(iAsyncRequest));
    oNewCacheUrl = cacheUrl;
    return _Result("_CreateUrlIntoCache");
  }
  unsigned char _isUrlBelongingToCache(const KOSQvxResourceReference& iRef) override
  {
    _Record("_isUrlBelongingToCache", iRef);
    return belongs;
  }
  HRESULT _FlushCache(unsigned char iSynchronous) override { return _Answer("_FlushCache", static_cast<int>(iSynchronous)); }
  HRESULT _RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef) override
  {
    return _Answer("_RemoveAnEntryFromSession", iRef);
  }
  HRESULT _TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl) override
  {
    return _Answer("_TryToRemoveUrlFromCache", iRef, iCacheUrl);
  }
  HRESULT _ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId) override
  {
    return _Answer("_ReleaseUrlLSId", iRef, iLockId);
  }
  HRESULT _IsLSIdReserved(const KOSUuid& iLockId) override { return _Answer("_IsLSIdReserved", iLockId); }
  HRESULT _IsAValidLsId(const KOSUuid& iLockId) override { return _Answer("_IsAValidLsId", iLockId); }
  HRESULT _GetLSId(KOSUuid& oLockId) override
  {
    // The output is set before the answer is chosen, so the caller receives lockId even when the
    // queued answer is a failure.
    oLockId = lockId;
    return _Answer("_GetLSId");
  }
  HRESULT _ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag) override
  {
    return _Answer("_ReleaseLSId", iLockId, static_cast<int>(iFlag));
  }
  HRESULT _IsDLIdReserved(const KOSUuid& iLockId) override { return _Answer("_IsDLIdReserved", iLockId); }
  HRESULT _GetDLId(KOSUuid& oLockId) override
  {
    oLockId = lockId;
    return _Answer("_GetDLId");
  }
  HRESULT _ReleaseDLId(const KOSUuid& iLockId) override { return _Answer("_ReleaseDLId", iLockId); }
  HRESULT _GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload, std::uint64_t& oSizeCache) override
  {
    oSizeFound = sizeFound;
    oSizeDownload = sizeDownload;
    oSizeCache = sizeCache;
    return _Answer("_GetCacheStats");
  }
  HRESULT _Clean() override { return _Answer("_Clean"); }
  HRESULT _ClearWholeCache() override { return _Answer("_ClearWholeCache"); }
  void _InhibitCleaner(unsigned char iInhibit) override { _Record("_InhibitCleaner", static_cast<int>(iInhibit)); }
  HRESULT _CheckCacheCoherency(unsigned char iRepair) override
  {
    return _Answer("_CheckCacheCoherency", static_cast<int>(iRepair));
  }
  HRESULT _CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                 const KOSPlxArray<KOSUuid>& iLockIds) override
  {
    return _Answer("_CommitUrlEntryAndLock", iRef, iCacheUrl, iLockIds);
  }
  HRESULT _StartTransaction(int& oDepth) override
  {
    _Record("_StartTransaction");
    // The default returns before _Result is reached, so an answer queued under this name stays in
    // the queue while useDefaults is set.
    if (useDefaults) return KOSIQvxPowerIOCache::_StartTransaction(oDepth);
    oDepth = depth;
    return _Result("_StartTransaction");
  }
  HRESULT _EndTransaction(int& oDepth) override
  {
    _Record("_EndTransaction");
    if (useDefaults) return KOSIQvxPowerIOCache::_EndTransaction(oDepth);
    oDepth = depth;
    return result;
  }
  HRESULT _DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                      const KOSPlxArray<KOSQvxResourceReference>& iTargets) override
  {
    // Only the two array sizes are logged, not the references: three sources and three targets
    // give "_DuplicateIndexedUrlInCache 3|3".
    _Record("_DuplicateIndexedUrlInCache", iSources.Size(), iTargets.Size());
    if (useDefaults) return KOSIQvxPowerIOCache::_DuplicateIndexedUrlInCache(iSources, iTargets);
    return result;
  }
  HRESULT _FlushCacheTransaction() override
  {
    _Record("_FlushCacheTransaction");
    if (useDefaults) return KOSIQvxPowerIOCache::_FlushCacheTransaction();
    return result;
  }
  HRESULT _CheckCacheIntegrity(unsigned char iRepair) override
  {
    _Record("_CheckCacheIntegrity", static_cast<int>(iRepair));
    // A queued answer is tested first, so it overrides even useDefaults. A test can thus script
    // one check and let later ones fall through to the default once the queue is empty.
    if (_HasAnswer("_CheckCacheIntegrity")) return _Result("_CheckCacheIntegrity");
    if (useDefaults) return KOSIQvxPowerIOCache::_CheckCacheIntegrity(iRepair);
    return _Result("_CheckCacheIntegrity");
  }
  HRESULT _OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionUuid) override
  {
    _Record("_OnPowerIOLockByteCreation", iRef);
    HRESULT answer = result;
    if (useDefaults)
      answer = KOSIQvxPowerIOCache::_OnPowerIOLockByteCreation(iRef, oSessionUuid);
    else
      oSessionUuid = lockId;
    // Logged only after oSessionUuid has been filled, by the default or from lockId, so the entry
    // holds the session the caller gets back.
    lockByteCalls.push_back({iRef, oSessionUuid, 1});
    return answer;
  }
  HRESULT _OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef, const KOSUuid& iSessionUuid) override
  {
    _Record("_OnPowerIOLockByteDeletion", iRef, iSessionUuid);
    // The session is an input here, so it can be logged before the default runs.
    lockByteCalls.push_back({iRef, iSessionUuid, 0});
    if (useDefaults) return KOSIQvxPowerIOCache::_OnPowerIOLockByteDeletion(iRef, iSessionUuid);
    return result;
  }

 private:
  template <class... Args>
  void _Record(const char* iName, const Args&... iArgs)
  {
    KOSAsync::Msg text(iName);
    // With no arguments the fold below expands to nothing and leaves this variable unread, hence
    // the attribute. Otherwise the first argument follows a space and each later one a bar: a name
    // with arguments 5 and 1 becomes "name 5|1".
    [[maybe_unused]] const char* separator = " ";
    ((text << separator << iArgs, separator = "|"), ...);
    calls.push_back(text.Text().ConvertToUTF8());
  }
  template <class... Args>
  HRESULT _Answer(const char* iName, const Args&... iArgs)
  {
    _Record(iName, iArgs...);
    return _Result(iName);
  }
  bool _HasAnswer(const char* iName) const
  {
    // Uses find rather than operator[], which would insert an empty queue and could not be called
    // from a const method.
    auto queued = answers.find(iName);
    return queued != answers.end() && !queued->second.empty();
  }
  // Takes the oldest queued answer and removes it. With S_FALSE then S_OK queued under "_Clean",
  // the first call returns S_FALSE, the second S_OK, and the third falls back to result.
  HRESULT _Result(const char* iName)
  {
    auto queued = answers.find(iName);
    if (queued == answers.end() || queued->second.empty()) return result;
    const HRESULT answer = queued->second.front();
    queued->second.pop_front();
    return answer;
  }
};

}  // namespace kostest
