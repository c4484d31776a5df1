/*
 * Wraps a cache engine so that public calls leave a trace of their arguments, results and HRESULT.
 * A public method first runs the hook of the same name with a leading underscore, then writes one
 * trace line between _Line and _EndLine, and hands the hook's result back unchanged.
 * StartTransaction and EndTransaction follow the same path without a trace. The hooks defined at
 * the end are defaults for an engine that does not supply its own: some succeed quietly, some
 * answer E_NOTIMPL, and two are built on other calls of this class. The nesting depth kept by the
 * transaction defaults is state shared between calls.
 */
#include "KOSIQvxPowerIOCache.h"

#include "KOSProcess.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSVVSUrlAndStreamManager.h"

using KOSAsync::HR2Trace;

namespace {

// Any non-zero byte is true (the trace's own byte form knows only 1).
const char* Bool(unsigned char iValue) { return iValue ? "TRUE" : "FALSE"; }

}  // namespace

KOSIQvxPowerIOCache::KOSIQvxPowerIOCache(const char* iName) : _trace("PIO", 0)
{
  _Line() << "KOSIQvxPowerIOCache_" << iName;
  _EndLine();
}

// By now the derived engine is already destroyed, so a hook must not be called from here; the body
// touches just the trace, which is still alive as a member.
KOSIQvxPowerIOCache::~KOSIQvxPowerIOCache()
{
  _Line() << "~KOSIQvxPowerIOCache";
  _EndLine();
}

// Opens a trace line at information level and returns the stream to append to. It has to be paired
// with _EndLine, which adds the suffix and the end mark.
KOSAsync::Trace& KOSIQvxPowerIOCache::_Line() { return _trace.StartNewTrace(KOSAsync::TraceInfo); }

void KOSIQvxPowerIOCache::_EndLine()
{
  // The process id closes the line, so lines of several processes that end up in one log can be
  // told apart.
  _trace << " PI#" << static_cast<unsigned int>(KOSGetProcessId()) << KOSAsync::EoT();
}

HRESULT KOSIQvxPowerIOCache::GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB)
{
  // The hook runs before the line is opened. A hook may itself call a traced public method, and
  // its complete line then comes out first instead of landing in the middle of this one. Keep this
  // order in new methods.
  const HRESULT hr = _GetSizeOfStreamKByte(iRef, oSizeKB);
  // The size is logged whatever hr says, so a hook should set it before an early failure return;
  // otherwise the log shows the value the caller passed in.
  _Line() << "_GetSizeOfStreamKByte(" << iRef << ") returned oSize=" << oSizeKB << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize,
                                                 unsigned char& oByteExact)
{
  // Unless the engine has its own byte count, this lands in the default below, which goes through
  // the kilobyte hook directly and so adds no second trace line.
  const HRESULT hr = _GetSizeOfStreamByte(iRef, oSize, oByteExact);
  _Line() << "GetSizeOfStream(" << iRef << ") returned oSize=" << static_cast<long long>(oSize)
          << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst,
                                                          const KOSQvxResourceReference& iSecond,
                                                          const KOSVVSUrl& iCacheUrl)
{
  const HRESULT hr = _InjectUrlIntoCacheAndReindex(iFirst, iSecond, iCacheUrl);
  // The first reference is logged whole, the second through its vault URL alone.
  _Line() << "InjectUrlIntoCacheAndReindex(" << iFirst << "," << iSecond.GetVVSUrl() << "," << iCacheUrl
          << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl,
                                                unsigned char iAsyncRequest)
{
  const HRESULT hr = _CreateUrlIntoCache(iRef, oNewCacheUrl, iAsyncRequest);
  _Line() << "CreateUrlIntoCache(" << iRef << ") iAsyncRequest=" << Bool(iAsyncRequest) << " returned "
          << oNewCacheUrl << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

// The answer is a plain flag, not an HRESULT, so a lookup that failed inside the hook cannot be
// told from a stream that is absent.
unsigned char KOSIQvxPowerIOCache::isUrlBelongingToCache(const KOSQvxResourceReference& iRef)
{
  const unsigned char belongs = _isUrlBelongingToCache(iRef);
  _Line() << "isUrlBelongingToCache(" << iRef << ") returned " << Bool(belongs);
  _EndLine();
  return belongs;
}

HRESULT KOSIQvxPowerIOCache::FlushCache(unsigned char iSynchronous)
{
  const HRESULT hr = _FlushCache(iSynchronous);
  _Line() << "FlushCache(iSynchronous=" << Bool(iSynchronous) << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef)
{
  const HRESULT hr = _RemoveAnEntryFromSession(iRef);
  _Line() << "RemoveAnEntryFromSession(" << iRef << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl)
{
  const HRESULT hr = _TryToRemoveUrlFromCache(iRef, iCacheUrl);
  _Line() << "TryToRemoveUrlFromCache(" << iRef << "," << iCacheUrl << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId)
{
  const HRESULT hr = _ReleaseUrlLSId(iRef, iLockId);
  _Line() << "ReleaseUrlLSId(" << iRef << "," << iLockId << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

// The answer lies in the HRESULT itself. S_FALSE also passes SUCCEEDED, so a caller has to compare
// with S_OK to learn that the id is reserved.
HRESULT KOSIQvxPowerIOCache::IsLSIdReserved(const KOSUuid& iLockId)
{
  const HRESULT hr = _IsLSIdReserved(iLockId);
  _Line() << "IsLSIdReserved(" << iLockId << ") returned hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::IsAValidLsId(const KOSUuid& iLockId)
{
  const HRESULT hr = _IsAValidLsId(iLockId);
  _Line() << "IsAValidLsId(" << iLockId << ") returned hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::GetLSId(KOSUuid& oLockId)
{
  const HRESULT hr = _GetLSId(oLockId);
  _Line() << "GetLSId() returned " << oLockId << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag)
{
  const HRESULT hr = _ReleaseLSId(iLockId, iFlag);
  _Line() << "ReleaseLSId(" << iLockId << "," << Bool(iFlag) << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::GetDLId(KOSUuid& oLockId)
{
  const HRESULT hr = _GetDLId(oLockId);
  _Line() << "GetDLId() returned " << oLockId << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::ReleaseDLId(const KOSUuid& iLockId)
{
  const HRESULT hr = _ReleaseDLId(iLockId);
  _Line() << "ReleaseDLId(" << iLockId << ", hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload,
                                           std::uint64_t& oSizeCache)
{
  const HRESULT hr = _GetCacheStats(oSizeFound, oSizeDownload, oSizeCache);
  _Line() << "GetCacheStats() oSizeFound=" << static_cast<unsigned long long>(oSizeFound)
          << " oSizeDownload=" << static_cast<unsigned long long>(oSizeDownload)
          << " oSizeCache=" << static_cast<unsigned long long>(oSizeCache) << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::Clean()
{
  const HRESULT hr = _Clean();
  _Line() << "Clean hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::ClearWholeCache()
{
  const HRESULT hr = _ClearWholeCache();
  _Line() << "ClearWholeCache hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::CheckCacheCoherency(unsigned char iRepair)
{
  const HRESULT hr = _CheckCacheCoherency(iRepair);
  _Line() << "CheckCacheCoherency(" << Bool(iRepair) << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                                   const KOSPlxArray<KOSUuid>& iLockIds)
{
  const HRESULT hr = _CommitUrlEntryAndLock(iRef, iCacheUrl, iLockIds);
  _Line() << "CommitUrlEntryAndLock(" << iRef << "," << iCacheUrl << ") for Uuids: " << iLockIds
          << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

// oDepth may be null. The hook takes a reference, so it fills a local first, which is copied out
// just when the caller wants it.
HRESULT KOSIQvxPowerIOCache::StartTransaction(int* oDepth)
{
  int depth = 0;
  const HRESULT hr = _StartTransaction(depth);
  if (oDepth) *oDepth = depth;
  return hr;
}

HRESULT KOSIQvxPowerIOCache::EndTransaction(int* oDepth)
{
  int depth = 0;
  const HRESULT hr = _EndTransaction(depth);
  if (oDepth) *oDepth = depth;
  return hr;
}

HRESULT KOSIQvxPowerIOCache::DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                                        const KOSPlxArray<KOSQvxResourceReference>& iTargets)
{
  // The arrays can be long, so the trace gives their sizes rather than their contents.
  const HRESULT hr = _DuplicateIndexedUrlInCache(iSources, iTargets);
  _Line() << "DuplicatedIndexedUrlInCache(KOSPlxArray of " << iSources.Size()
          << "KOSQvxResourceReference , KOSPlxArray of " << iTargets.Size() << "KOSQvxResourceReference ) hr="
          << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::FlushCacheTransaction()
{
  const HRESULT hr = _FlushCacheTransaction();
  _Line() << "FlushCacheTransaction, hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::CheckCacheIntegrity(unsigned char iRepair)
{
  // When the environment turns the check off, the hook is not run and S_OK is returned and traced,
  // just as after a check that passed. A trace line with S_OK is therefore no proof that the index
  // was examined.
  const HRESULT hr = KOSQvxPowerIOEnv::GetNoCacheCheckOnStartup() ? S_OK : _CheckCacheIntegrity(iRepair);
  _Line() << "CheckCacheIntegrity(" << Bool(iRepair) << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionUuid)
{
  // The default hook leaves oSessionUuid untouched, in which case the line shows the value the
  // caller supplied.
  const HRESULT hr = _OnPowerIOLockByteCreation(iRef, oSessionUuid);
  _Line() << "OnPowerIOLockByteCreation(" << iRef << ") oSessionUuid=" << oSessionUuid << " hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

HRESULT KOSIQvxPowerIOCache::OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef,
                                                       const KOSUuid& iSessionUuid)
{
  const HRESULT hr = _OnPowerIOLockByteDeletion(iRef, iSessionUuid);
  _Line() << "OnPowerIOLockByteDeletion(" << iRef << "," << iSessionUuid << ") hr=" << HR2Trace(hr);
  _EndLine();
  return hr;
}

// Default for engines that know sizes in kilobytes: it asks the kilobyte hook and converts.
// oByteExact stays 0 to tell the caller that the size comes from a kilobyte count and may differ
// from the true length. On failure oSize stays 0.
HRESULT KOSIQvxPowerIOCache::_GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize,
                                                  unsigned char& oByteExact)
{
  oSize = 0;
  oByteExact = 0;
  unsigned int sizeKB = 0;
  const HRESULT hr = _GetSizeOfStreamKByte(iRef, sizeKB);
  if (SUCCEEDED(hr)) oSize = static_cast<std::int64_t>(VVS::Kbyte2Byte(sizeKB));
  return hr;
}

// Default transactions are a nesting count and nothing more: no work is grouped or rolled back.
// From a depth of 0, two starts report 1 and 2, and the two matching ends report 1 and 0. Each end
// must answer an earlier start, as the count has no floor.
HRESULT KOSIQvxPowerIOCache::_StartTransaction(int& oDepth)
{
  oDepth = ++_depth;
  return S_OK;
}

HRESULT KOSIQvxPowerIOCache::_EndTransaction(int& oDepth)
{
  oDepth = --_depth;
  return S_OK;
}

// E_NOTIMPL is a failure code, so a caller has to be ready for an engine that cannot duplicate
// entries.
HRESULT KOSIQvxPowerIOCache::_DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>&,
                                                         const KOSPlxArray<KOSQvxResourceReference>&)
{
  return E_NOTIMPL;
}

HRESULT KOSIQvxPowerIOCache::_FlushCacheTransaction() { return S_OK; }

// Failing by default keeps an engine without a check from reporting a sound index; the environment
// switch in CheckCacheIntegrity still turns the answer into S_OK.
HRESULT KOSIQvxPowerIOCache::_CheckCacheIntegrity(unsigned char) { return E_NOTIMPL; }

HRESULT KOSIQvxPowerIOCache::_OnPowerIOLockByteCreation(const KOSQvxResourceReference&, KOSUuid&) { return S_OK; }

// Goes through the public method on purpose or not, the effect is two trace lines for one
// deletion: the removal first, then the deletion itself. The result of the removal becomes the
// result of the deletion.
HRESULT KOSIQvxPowerIOCache::_OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef, const KOSUuid&)
{
  return RemoveAnEntryFromSession(iRef);
}
