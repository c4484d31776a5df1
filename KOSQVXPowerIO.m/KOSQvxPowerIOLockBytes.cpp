/*
 * Wraps another lock-bytes object so that the caching engine learns when a resource starts and
 * stops being used, and so that calls can go through a buffered layer. The constructor reports the
 * start, and the destructor reports the end only if the start was reported. In between, Open,
 * OpenDefault and Close share _openCount, which decides when the buffer is put in place and when
 * it is taken away.
 */
#include "KOSQvxPowerIOLockBytes.h"

#include <atomic>

#include "KOSEnv.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

namespace {

// A negative value leaves the choice to the environment; 0 forces buffering off and a positive
// value forces it on.
std::atomic<int> gBufferingForTests{-1};

bool BufferingOn()
{
  // Read once per process, so a later change of the variable has no effect; the test override is
  // read at each call.
  static const bool sOn = KOSPlxGetIntEnvValue("QVX_BUFFERED_ILB2", 1) != 0;
  const int forced = gBufferingForTests.load(std::memory_order_relaxed);
  return forced < 0 ? sOn : forced != 0;
}

void RaiseMissingFileIncident()
{
  KOSIQvxIncidentCollector_var collector;
  if (KOSQvxIncidentCollectorFactory::FindIncidentCollector(collector) != S_OK || !collector) return;
  KOSIQvxIncidentCell_var cell;
  collector->AddIncidentWithText("CIO_Index_Points_Missing_Files", "KOSQvxCuteIOErrors", KOSErrorType(1),
                                 KOSString("CIO_GLOBAL_ERROR"), KOSUnicodeString(), cell);
}

}  // namespace

KOSQvxPowerIOLockBytes::KOSQvxPowerIOLockBytes(const KOSQvxResourceReference& iRef, KOSILockBytes2* iWrapped)
    : _ref(iRef)
{
  SetInner(iWrapped);
  if (!KOSQvxAsyncServices::IsAsyncMaster()) return;  // no cache to tell
  if (KOSQvxPowerIOCachingBusinessLogic* logic = KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine()) {
    logic->_OnPowerIOLockBytesModif(_ref, _sessionId, 1);
    _told = true;
  }
}

KOSQvxPowerIOLockBytes::~KOSQvxPowerIOLockBytes()
{
  if (!_told) return;
  if (KOSQvxPowerIOCachingBusinessLogic* logic = KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine())
    logic->_OnPowerIOLockBytesModif(_ref, _sessionId, 0);
}

void KOSQvxPowerIOLockBytes::SetBufferingForTests(int iValue) { gBufferingForTests.store(iValue); }

HRESULT KOSQvxPowerIOLockBytes::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (iIID == IID_KOSIQvxPowerIOLockBytes) return KOSILockBytes2Adapter::QueryInterface(IID_KOSIUnknownRoot, oInterface);
  return KOSILockBytes2Adapter::QueryInterface(iIID, oInterface);
}

HRESULT KOSQvxPowerIOLockBytes::Open(int iMode, int iShare, int iFlags, int iOptions)
{
  const bool buffer = BufferingOn() && _openCount == 0;
  // Done before the adapter opens, and only for the outermost open: a nested one finds _openCount
  // above 0 and adds no second layer.
  if (buffer) KOSILockBytes2Services::WrapInBufferedILockBytes2(this, -1);
  const HRESULT result = KOSILockBytes2Adapter::Open(iMode, iShare, iFlags, iOptions);
  if (FAILED(result)) {
    // A failed nested open leaves the buffer alone, because the earlier open still uses it.
    if (_openCount == 0) KOSILockBytes2Services::UnWrapBufferedILockBytes2(this);
    RaiseMissingFileIncident();
    return result;
  }
  ++_openCount;
  return result;
}

HRESULT KOSQvxPowerIOLockBytes::Close(int iFlags)
{
  const HRESULT result = KOSILockBytes2Adapter::Close(iFlags);
  // The count drops even when the adapter's Close fails. An unmatched Close is held at 0: at -1
  // the next Open would not see 0 and would skip the buffer.
  if (--_openCount < 0) _openCount = 0;
  if (_openCount == 0) KOSILockBytes2Services::UnWrapBufferedILockBytes2(this);
  return result;
}

HRESULT KOSQvxPowerIOLockBytes::OpenDefault()
{
  // Counted like any other open so that Close balances it, but without buffering and without an
  // incident on failure.
  const HRESULT result = KOSILockBytes2Adapter::Open(0, 0, 0, 0);
  if (SUCCEEDED(result)) ++_openCount;
  return result;
}

HRESULT KOSQvxPowerIOLockBytes::GetUrl(KOSVVSUrl& oUrl)
{
  oUrl = _ref.GetVVSUrl();
  return S_OK;
}

HRESULT KOSQvxPowerIOLockBytes::GetWS(std::uint32_t& oWS)
{
  oWS = static_cast<std::uint32_t>(_ref.GetWMStamp());
  return S_OK;
}

HRESULT KOSQvxPowerIOLockBytes::GetLateType(KOSUnicodeString& oLateType)
{
  oLateType = _ref.GetLateType();
  return S_OK;
}
