#pragma once

// The concurrent engine with a seam on commits, for the transaction tests:
// the lock ids each stream is committed under are kept, one stream can be
// made to fail its commit or its lookup, and flushes are counted.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "KOSPlxArray.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxResourceReference.h"
#include "KOSUuid.h"

namespace kostest {

class SeamEngine : public KOSQvxCcPowerIOCache {
 public:
  using KOSQvxCcPowerIOCache::KOSQvxCcPowerIOCache;
  struct Seam {
    std::mutex mutex;
    std::vector<std::pair<KOSQvxResourceReference, KOSPlxArray<KOSUuid>>> commits;
    KOSQvxResourceReference failing;
    HRESULT failure = S_OK;
    KOSQvxResourceReference failingLookup;
    HRESULT lookupFailure = S_OK;
    int flushes = 0;
  };
  static Seam& Get()
  {
    static Seam* seam = new Seam;
    return *seam;
  }

 protected:
  HRESULT _FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl, unsigned char& oUnderTransfer) override
  {
    {
      Seam& seam = Get();
      std::lock_guard lock(seam.mutex);
      if (FAILED(seam.lookupFailure) && iRef == seam.failingLookup) return seam.lookupFailure;
    }
    return KOSQvxCcPowerIOCache::_FindUrl(iRef, oCacheUrl, oUnderTransfer);
  }
  HRESULT _CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                 const KOSPlxArray<KOSUuid>& iLockIds) override
  {
    {
      Seam& seam = Get();
      std::lock_guard lock(seam.mutex);
      if (FAILED(seam.failure) && iRef == seam.failing) return seam.failure;
      seam.commits.emplace_back(iRef, iLockIds);
    }
    return KOSQvxCcPowerIOCache::_CommitUrlEntryAndLock(iRef, iCacheUrl, iLockIds);
  }
  HRESULT _FlushCache(unsigned char iSynchronous) override
  {
    Flushed();
    return KOSQvxCcPowerIOCache::_FlushCache(iSynchronous);
  }
  HRESULT _FlushCacheTransaction() override
  {
    Flushed();
    return KOSQvxCcPowerIOCache::_FlushCacheTransaction();
  }

 private:
  static void Flushed()
  {
    std::lock_guard lock(Get().mutex);
    ++Get().flushes;
  }
};

inline int Flushes()
{
  std::lock_guard lock(SeamEngine::Get().mutex);
  return SeamEngine::Get().flushes;
}

// The lock ids iRef was last committed under (null when it was not).
inline std::unique_ptr<KOSPlxArray<KOSUuid>> CommittedUnder(const KOSQvxResourceReference& iRef)
{
  SeamEngine::Seam& seam = SeamEngine::Get();
  std::lock_guard lock(seam.mutex);
  for (auto it = seam.commits.rbegin(); it != seam.commits.rend(); ++it)
    if (it->first == iRef) return std::make_unique<KOSPlxArray<KOSUuid>>(it->second);
  return nullptr;
}

}  // namespace kostest
