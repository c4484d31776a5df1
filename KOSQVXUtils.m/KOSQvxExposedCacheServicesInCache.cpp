// The exposed cache services that go through the caching business logic,
// each inside a forced cache transaction.
#include "KOSQvxAsyncServices.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

namespace {
// Shared answer when the cache cannot be reached: the transaction is not held, the process is not
// the async master, or there is no engine.
constexpr HRESULT kNotAccessible = static_cast<HRESULT>(0x80070005);
}

HRESULT KOSQvxExposedCacheServices::DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                                               const KOSPlxArray<KOSQvxResourceReference>& iTargets)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return kNotAccessible;
  return guard->DuplicateIndexedUrlInCache(iSources, iTargets);
}

HRESULT KOSQvxExposedCacheServices::FromIndexedUrlToPWCachedUrl(KOSVVSUrl& iUrl, KOSUnicodeString& iLateType,
                                                                unsigned int iNumber, KOSVVSUrl& oCachedUrl)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return kNotAccessible;
  // Needed for the call but not passed on: the caller gets only the lookup's code and the URL.
  // GetMD5sInCache, by contrast, turns down an entry whose flag is 1.
  unsigned char underTransfer = 0;
  return guard->FindInCache(KOSQvxResourceReference(iUrl, static_cast<int>(iNumber), iLateType), oCachedUrl,
                            underTransfer);
}

// Appends one MD5 per reference, in order, without clearing oMD5s first. With three references of
// which the second is missing, it adds an MD5, DEFAULT_KOSMD5 and an MD5, and returns E_FAIL; the
// placeholder keeps positions matched to iRefs. Without a transaction nothing is appended.
HRESULT KOSQvxExposedCacheServices::GetMD5sInCache(KOSPlxArray<KOSQvxResourceReference>& iRefs,
                                                   KOSPlxArray<KOSMD5>& oMD5s)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return kNotAccessible;
  HRESULT result = S_OK;
  for (const KOSQvxResourceReference& ref : iRefs) {
    KOSVVSUrl cached;
    unsigned char underTransfer = 0;
    KOSMD5 md5;
    // Only a stream found (0) has a cached URL to read; a miss's URL is none.
    if (guard->FindInCache(ref, cached, underTransfer) == S_OK && underTransfer != 1 &&
        SUCCEEDED(KOSVVSUrlAndStreamManager::GetStreamMD5(cached, md5))) {
      oMD5s.Append(md5);
    } else {
      oMD5s.Append(KOSMD5::DEFAULT_KOSMD5);
      result = E_FAIL;
    }
  }
  return result;
}

// The cache logic answers 0 for a URL that belongs, which becomes 1 here; its other codes become
// 0. A transaction that is not held gives 0 too, so 0 does not prove the URL absent. The cache
// kind is ignored and the flag is never written.
unsigned char KOSQvxExposedCacheServices::HasThisURLBeenStreamed(const KOSQvxResourceReference& iRef,
                                                                 KOSQvxCioTypeOfCache, unsigned char*)
{
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return 0;
  return guard->IsUrlBelongingToCache(iRef) == 0 ? 1 : 0;
}

unsigned char KOSQvxExposedCacheServices::HasThisURLBeenStreamed(const KOSVVSUrl& iUrl, int iNumber,
                                                                 KOSUnicodeString& iLateType,
                                                                 KOSQvxCioTypeOfCache iKind, unsigned char* oFlag)
{
  return HasThisURLBeenStreamed(KOSQvxResourceReference(iUrl, iNumber, iLateType), iKind, oFlag);
}

HRESULT KOSQvxExposedCacheServices::InhibitTransientCacheCleaning(unsigned char iInhibit)
{
  // Tested before the guard, so a cache that need not be transient costs no transaction and gets
  // 1, which is not a failure code.
  if (!KOSQvxCacheServices::MustCacheBeTransient()) return 1;
  KOSQvxPowerIOAutoTransaction guard;
  if (!guard.Held()) return kNotAccessible;
  guard->InhibitCleaner(iInhibit);
  return S_OK;
}

HRESULT KOSQvxExposedCacheServices::ProjectUrlConnectionToTemporaryCache(KOSVVSURLConnection* iConnection,
                                                                         KOSUnicodeString&, KOSVVSUrl& oUrl)
{
  // The process kind must be tested before the engine is asked for, in the order the local save
  // checks use. No transaction is opened here.
  if (!KOSQvxAsyncServices::IsAsyncMaster()) return kNotAccessible;
  KOSQvxPowerIOCachingBusinessLogic* logic = KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine();
  if (!logic) return kNotAccessible;
  int site = -1;
  const HRESULT lookup = logic->GetVaultSiteIdentifier("TemporaryCache", site);
  // The site lookup acts as a precondition. With a null connection its code is the whole answer
  // and oUrl stays as it was.
  if (!iConnection || FAILED(lookup)) return lookup;
  // The vault stand-in places the copy beside its source, in the cache tree.
  KOSVVSUrl copy;
  // Cloned into a local first, so a failed clone leaves oUrl unchanged.
  const HRESULT result = KOSVVSUrlAndStreamManager::CloneURL(iConnection->GetUrl(), copy);
  if (SUCCEEDED(result)) oUrl = copy;
  return result;
}

HRESULT KOSQvxExposedCacheServices::RetrieveAnUniqueUrlKey(KOSVVSUrl& oUrl)
{
  // Uses the engine without a transaction as well, so both preconditions are tested here.
  if (!KOSQvxAsyncServices::IsAsyncMaster()) return kNotAccessible;
  KOSQvxPowerIOCachingBusinessLogic* logic = KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine();
  if (!logic) return kNotAccessible;
  return logic->CreateUrlInTemporaryCache(oUrl);
}
