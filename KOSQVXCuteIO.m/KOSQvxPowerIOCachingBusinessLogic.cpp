/*
 * Keeps stream sizes and two request hooks behind one process-wide object that is created on first
 * use and never deleted. Each method that reads or changes this state takes the same mutex. The
 * size query and both hook calls first check an accessible flag. The exit callback turns that flag
 * off and drops the sizes, so a caller still holding the pointer gets E_ACCESSDENIED. The hooks
 * run while the mutex is held.
 */
#include "KOSQvxPowerIOCachingBusinessLogic.h"

#include <new>

#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"

namespace {

// Two references mean the same stream only when all three parts agree, so one URL with two
// different stamps has two sizes.
bool SameStream(const KOSQvxResourceReference& a, const KOSQvxResourceReference& b)
{
  return a.GetVVSUrl() == b.GetVVSUrl() && a.GetWMStamp() == b.GetWMStamp() && a.GetLateType() == b.GetLateType();
}

}  // namespace

KOSQvxPowerIOCachingBusinessLogic* KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine()
{
  // Never deleted: callers of other libraries may still hold the pointer at exit.
  static KOSQvxPowerIOCachingBusinessLogic* const engine = [] {
    // The static is set once: if this allocation fails, the null stays for the rest of the process
    // and Get() runs into its null check on each call.
    auto* logic = new (std::nothrow) KOSQvxPowerIOCachingBusinessLogic();
    if (logic) hlm::internal::v1::exit_callback(&KOSQvxPowerIOCachingBusinessLogic::_Shutdown, 1);
    return logic;
  }();
  return engine;
}

KOSQvxPowerIOCachingBusinessLogic& KOSQvxPowerIOCachingBusinessLogic::Get()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = GetPowerIOEngine();
  KOS_NULL_CHECK(logic);
  return *logic;
}

int KOSQvxPowerIOCachingBusinessLogic::_Shutdown(int)
{
  if (KOSQvxPowerIOCachingBusinessLogic* logic = GetPowerIOEngine()) {
    std::lock_guard lock(logic->_mutex);
    logic->_accessible = false;
    logic->_sizes.clear();
  }
  return 0;
}

// A known size gives S_OK, an unknown stream S_FALSE with both outputs at 0. When access is denied
// the outputs are left untouched.
HRESULT KOSQvxPowerIOCachingBusinessLogic::GetSizeOfStreamByte(const KOSQvxResourceReference& iReference,
                                                               long long& oSize, unsigned char& oByteExact) const
{
  std::lock_guard lock(_mutex);
  if (!_accessible) return E_ACCESSDENIED;
  oSize = 0;
  oByteExact = 0;
  for (const Entry& entry : _sizes) {
    if (!SameStream(entry.reference, iReference)) continue;
    // Only negative codes count as stored failures; an entry holding S_FALSE still reports its
    // size with S_OK.
    if (FAILED(entry.result)) return entry.result;
    oSize = entry.size;
    oByteExact = 1;
    return S_OK;
  }
  return S_FALSE;
}

// Replaces a matching entry instead of adding a second one, because GetSizeOfStreamByte stops at
// the first match.
void KOSQvxPowerIOCachingBusinessLogic::SetStreamSizeForTest(const KOSQvxResourceReference& iReference, long long iSize,
                                                             HRESULT iResult)
{
  std::lock_guard lock(_mutex);
  for (Entry& entry : _sizes) {
    if (SameStream(entry.reference, iReference)) {
      entry.size = iSize;
      entry.result = iResult;
      return;
    }
  }
  _sizes.push_back({iReference, iSize, iResult});
}

void KOSQvxPowerIOCachingBusinessLogic::SetAccessibleForTest(bool iAccessible)
{
  std::lock_guard lock(_mutex);
  _accessible = iAccessible;
}

void KOSQvxPowerIOCachingBusinessLogic::ClearStreamSizesForTest()
{
  std::lock_guard lock(_mutex);
  _sizes.clear();
}

long KOSQvxPowerIOCachingBusinessLogic::CreateUrlConnection(const KOSQvxCioUrlUsageCtx& iCtx,
                                                            const KOSVVSUrl& iCachedUrl)
{
  std::lock_guard lock(_mutex);
  if (!_accessible) return E_ACCESSDENIED;
  // Without a hook a connection cannot be made, while the lock-bytes call below succeeds without
  // one.
  return _createUrlConnection ? _createUrlConnection(iCtx, iCachedUrl) : E_NOTIMPL;
}

long KOSQvxPowerIOCachingBusinessLogic::_OnPowerIOLockBytesModif(const KOSQvxResourceReference& iRef,
                                                                 KOSUuid& ioSessionId, unsigned char iCreation)
{
  std::lock_guard lock(_mutex);
  if (!_accessible) return E_ACCESSDENIED;
  return _lockBytesModif ? _lockBytesModif(iRef, ioSessionId, iCreation) : S_OK;
}

void KOSQvxPowerIOCachingBusinessLogic::SetCreateUrlConnectionHookForTest(CreateUrlConnectionHook iHook)
{
  std::lock_guard lock(_mutex);
  _createUrlConnection = std::move(iHook);
}

void KOSQvxPowerIOCachingBusinessLogic::SetLockBytesModifHookForTest(LockBytesModifHook iHook)
{
  std::lock_guard lock(_mutex);
  _lockBytesModif = std::move(iHook);
}
