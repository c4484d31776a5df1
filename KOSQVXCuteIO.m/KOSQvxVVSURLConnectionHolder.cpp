#include "KOSQvxVVSURLConnectionHolder.h"

#include "KOSPlxLogError.h"
#include "KOSQvxPowerIOURLCachedConnection.h"

KOS_DEFINE_CLASS(KOSQvxVVSURLConnectionHolder, KOSBaseUnknown, nullptr, nullptr)

KOSQvxVVSURLConnectionHolder::KOSQvxVVSURLConnectionHolder(const KOSQvxVVSURLConnectionHolder& iOther)
    : KOSBaseUnknown()
{
  std::lock_guard lock(iOther._mutex);
  _pConnection = iOther._pConnection;
  _owned = iOther._owned;
}

KOSQvxVVSURLConnectionHolder::~KOSQvxVVSURLConnectionHolder()
{
  if (_owned) {
    delete _pConnection;
    _pConnection = nullptr;
    if (_GetRefCount() > 0) {
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_KOSQvxCioUrlUsageCtx_2",
                       "KOSQvxVVSURLConnectionHolder is a shared object and cannot be instantiated in stack");
    }
  }
}

HRESULT KOSQvxVVSURLConnectionHolder::GetConnection(KOSVVSURLConnection*& oConnection) const
{
  std::lock_guard lock(_mutex);
  if (!_pConnection) return E_FAIL;
  oConnection = _pConnection;
  return S_OK;
}

void KOSQvxVVSURLConnectionHolder::ReInit()
{
  std::lock_guard lock(_mutex);
  _pConnection = nullptr;
}

void KOSQvxVVSURLConnectionHolder::SetConnection(KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned)
{
  KOSQvxPowerIOURLCachedConnection* old = nullptr;
  {
    std::lock_guard lock(_mutex);
    if (_owned && _pConnection != iConnection) old = _pConnection;
    _pConnection = iConnection;
    _owned = iOwned;
  }
  delete old;  // outside the lock: closing a connection may take its time
}
