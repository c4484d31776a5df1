#include "KOSQvxVVSURLConnectionHolder.h"

#include "KOSPlxLogError.h"
#include "KOSQvxPowerIOURLCachedConnection.h"

KOS_DEFINE_CLASS(KOSQvxVVSURLConnectionHolder, KOSBaseUnknown, nullptr, nullptr)

namespace {

// Destroys its connection unless the holders forgot it (ReInit of its last
// owner), which leaves the connection to whoever made it.
struct ForgettableDelete {
  bool forgotten = false;
  void operator()(KOSQvxPowerIOURLCachedConnection* iConnection) const
  {
    if (!forgotten) delete iConnection;
  }
};

std::shared_ptr<KOSQvxPowerIOURLCachedConnection> Owning(KOSQvxPowerIOURLCachedConnection* iConnection)
{
  if (!iConnection) return nullptr;
  // Owned by other holders already: one more owner, never a second deleter.
  if (std::shared_ptr<KOSQvxPowerIOURLCachedConnection> shared = iConnection->weak_from_this().lock()) return shared;
  return std::shared_ptr<KOSQvxPowerIOURLCachedConnection>(iConnection, ForgettableDelete{});
}

// Lets iShared go without destroying its connection when it is the last
// owner: the connection is then left to whoever made it.
void Forget(std::shared_ptr<KOSQvxPowerIOURLCachedConnection>& ioShared)
{
  if (ioShared && ioShared.use_count() == 1)
    if (ForgettableDelete* deleter = std::get_deleter<ForgettableDelete>(ioShared)) deleter->forgotten = true;
  ioShared.reset();
}

}  // namespace

KOSQvxVVSURLConnectionHolder::KOSQvxVVSURLConnectionHolder(const KOSQvxVVSURLConnectionHolder& iOther)
    : KOSBaseUnknown()
{
  std::lock_guard lock(iOther._mutex);
  _pConnection = iOther._pConnection;
  _shared = iOther._shared;
  _owned = iOther._owned;
}

KOSQvxVVSURLConnectionHolder::~KOSQvxVVSURLConnectionHolder()
{
  _shared.reset();
  _pConnection = nullptr;
  if (_owned && _GetRefCount() > 0) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVS_KOSQvxCioUrlUsageCtx_2",
                     "KOSQvxVVSURLConnectionHolder is a shared object and cannot be instantiated in stack");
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
  Forget(_shared);
  _pConnection = nullptr;
}

void KOSQvxVVSURLConnectionHolder::SetConnection(KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned)
{
  std::shared_ptr<KOSQvxPowerIOURLCachedConnection> old;
  {
    std::lock_guard lock(_mutex);
    if (_pConnection != iConnection) {
      old = std::move(_shared);
      _shared = iOwned ? Owning(iConnection) : nullptr;
    } else if (iOwned && !_shared) {
      _shared = Owning(iConnection);
    } else if (!iOwned) {
      Forget(_shared);  // the same connection, no longer this holder's to destroy
    }
    _pConnection = iConnection;
    _owned = iOwned;
  }
  old.reset();  // outside the lock: closing a connection may take its time
}

void KOSQvxVVSURLConnectionHolder::SetSharedConnection(std::shared_ptr<KOSQvxPowerIOURLCachedConnection> iConnection)
{
  std::shared_ptr<KOSQvxPowerIOURLCachedConnection> old;
  {
    std::lock_guard lock(_mutex);
    old = std::move(_shared);
    _pConnection = iConnection.get();
    _shared = std::move(iConnection);
    _owned = true;
  }
  old.reset();
}
