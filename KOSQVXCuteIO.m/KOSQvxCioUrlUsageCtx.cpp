/*
 * Describes one use of a stream, for loading or saving: a resource reference, an expected MD5, an
 * optional UUID and a counted holder through which the connection arrives later. A context is
 * created first, its holder is then filled by one of the Initialize methods, and readers ask the
 * context for the connection. The holder, the MD5 and the UUID are guarded by the context's mutex.
 * Saving contexts can also change their reference, when prepared or when moved to an update URL. A
 * manager compares and hashes contexts by stream id for use in collections.
 */
#include "KOSQvxCioUrlUsageCtx.h"

#include "KOSFatalCheck.h"
#include "KOSQvxPowerIOURLCachedConnection.h"

// Usage context ----------------------------------------------------------

KOSQvxCioUrlUsageCtx::KOSQvxCioUrlUsageCtx(const KOSQvxResourceReference& iReference) : _reference(iReference) {}

KOSQvxCioUrlUsageCtx::~KOSQvxCioUrlUsageCtx() = default;

HRESULT KOSQvxCioUrlUsageCtx::GetConnection(KOSVVSURLConnection*& oConnection) const
{
  std::lock_guard lock(_mutex);
  // Cleared first, so a context without a holder gives null as well as E_FAIL; the overload that
  // returns the pointer relies on this.
  oConnection = nullptr;
  if (!_spConnectionHolder) return E_FAIL;
  return _spConnectionHolder->GetConnection(oConnection);
}

KOSVVSURLConnection* KOSQvxCioUrlUsageCtx::GetConnection() const
{
  KOSVVSURLConnection* connection = nullptr;
  GetConnection(connection);
  return connection;
}

HRESULT KOSQvxCioUrlUsageCtx::GetILockBytes2(KOSILockBytes2*& oLockBytes) const
{
  std::lock_guard lock(_mutex);
  KOSVVSURLConnection* connection = nullptr;
  // Asks the holder directly because GetConnection would take the lock already held here. On this
  // failure oLockBytes is left as it was, while a connection without lock bytes sets it to null.
  if (!_spConnectionHolder || FAILED(_spConnectionHolder->GetConnection(connection))) return E_FAIL;
  oLockBytes = connection->GetILockBytes2();
  return oLockBytes ? S_OK : E_FAIL;
}

// The reference is added under the lock, so the holder cannot go away before the caller has it;
// the caller has to release it or adopt it. The answer is S_OK even without a holder, so test the
// pointer and not the result.
HRESULT KOSQvxCioUrlUsageCtx::GetURLConnectionHolder(KOSQvxVVSURLConnectionHolder*& oHolder) const
{
  std::lock_guard lock(_mutex);
  oHolder = _spConnectionHolder.get();
  if (oHolder) oHolder->AddRef();
  return S_OK;
}

HRESULT KOSQvxCioUrlUsageCtx::GetUrlToBeOpened(KOSVVSUrl& oUrl, int& oWS) const
{
  oUrl = _reference.GetVVSUrl();
  oWS = _reference.GetWMStamp();
  return S_OK;
}

HRESULT KOSQvxCioUrlUsageCtx::GetStreamDescriptorLateType(KOSUnicodeString& oLateType) const
{
  oLateType = _reference.GetLateType();
  return S_OK;
}

void KOSQvxCioUrlUsageCtx::GetExpectedMD5(KOSMD5& oMD5) const
{
  std::lock_guard lock(_mutex);
  oMD5 = _expectedMD5;
}

void KOSQvxCioUrlUsageCtx::SetExpectedMD5(KOSMD5& iMD5)
{
  std::lock_guard lock(_mutex);
  _expectedMD5 = iMD5;
}

HRESULT KOSQvxCioUrlUsageCtx::GetUuid(KOSUuid& oUuid) const
{
  std::lock_guard lock(_mutex);
  // The flag tells whether a UUID was ever set; if not, oUuid keeps its value.
  if (!_uuidSet) return E_FAIL;
  oUuid = _uuid;
  return S_OK;
}

void KOSQvxCioUrlUsageCtx::SetUuid(const KOSUuid& iUuid)
{
  std::lock_guard lock(_mutex);
  _uuid = iUuid;
  _uuidSet = true;
}

// A context takes a holder once: a null holder or a second one fails the fatal check. The holder
// is then reset to no connection, so the connection has to be put in after this call, not before.
void KOSQvxCioUrlUsageCtx::SetConnectionHolder(KOSQvxVVSURLConnectionHolder* iConnectionHolder)
{
  std::lock_guard lock(_mutex);
  KOS_FATAL_CHECK(iConnectionHolder && !_spConnectionHolder);
  _spConnectionHolder = iConnectionHolder;
  _spConnectionHolder->SetConnection(nullptr, true);
}

// Can be const because it changes the holder and not the context. Without a holder nothing is
// stored and the answer is still S_OK, so success does not prove that a connection is there.
HRESULT KOSQvxCioUrlUsageCtx::InitializeConnectionHolder(KOSQvxPowerIOURLCachedConnection* iConnection,
                                                         bool iOwned) const
{
  std::lock_guard lock(_mutex);
  if (_spConnectionHolder) _spConnectionHolder->SetConnection(iConnection, iOwned);
  return S_OK;
}

HRESULT KOSQvxCioUrlUsageCtx::InitializeSharedConnectionHolder(
    const std::shared_ptr<KOSQvxPowerIOURLCachedConnection>& iConnection) const
{
  std::lock_guard lock(_mutex);
  if (_spConnectionHolder) _spConnectionHolder->SetSharedConnection(iConnection);
  return S_OK;
}

// The count goes from 1 at creation to 2 when the context stores the holder, and back to 1 with
// the Release, which leaves the context as sole owner.
void KOSQvxCioUrlUsageCtx::_AttachNewHolder()
{
  // The holder is born with one reference, handed over to the context.
  KOSQvxVVSURLConnectionHolder* holder = new KOSQvxVVSURLConnectionHolder;
  SetConnectionHolder(holder);
  holder->Release();
}

// Collections manager ----------------------------------------------------

namespace {

// The collection passes the address of a slot that holds a context pointer, hence the pointer to a
// pointer; casting straight to a context would read the slot itself as one.
KOSQvxCioUrlUsageCtx* Element(const void* iElement)
{
  return *static_cast<KOSQvxCioUrlUsageCtx* const*>(iElement);
}

}  // namespace

// Compare and Hash must use the same key, here the stream id, or equal contexts could land in
// different buckets. A context's reference should therefore not change while it is in a hashed
// collection.
int KOSQvxCioUrlUsageCtxManager::Compare(const void* iA, const void* iB) const
{
  const KOSQvxCioUrlUsageCtx* ctx1 = Element(iA);
  const KOSQvxCioUrlUsageCtx* ctx2 = Element(iB);
  KOS_FATAL_CHECK(ctx1 && ctx2);
  return KOSQvxStreamIdManager::Get().Compare(&ctx1->GetSDRefToOpen().GetStreamId(),
                                              &ctx2->GetSDRefToOpen().GetStreamId());
}

std::uint32_t KOSQvxCioUrlUsageCtxManager::Hash(const void* iElement) const
{
  const KOSQvxCioUrlUsageCtx* ctx = Element(iElement);
  KOS_FATAL_CHECK(ctx);
  return KOSQvxStreamIdManager::Get().Hash(&ctx->GetSDRefToOpen().GetStreamId());
}

const KOSQvxCioUrlUsageCtxManager& KOSQvxCioUrlUsageCtxManager::Get()
{
  // Created at the first call; the language makes this initialization happen once even when
  // several threads arrive together.
  static const KOSQvxCioUrlUsageCtxManager sManager;
  return sManager;
}

// Loading context --------------------------------------------------------

KOSQvxCioUrlUsageLoadingCtx::KOSQvxCioUrlUsageLoadingCtx(const KOSQvxResourceReference& iReference)
    : KOSQvxCioUrlUsageCtx(iReference)
{
  // The holder is still empty here; a connection comes later through one of the Initialize
  // methods.
  _AttachNewHolder();
}

KOSQvxCioUrlUsageLoadingCtx::KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                         const KOSUnicodeString& iLateType)
    : KOSQvxCioUrlUsageLoadingCtx(KOSQvxResourceReference(iUrl, iWS, iLateType))
{
}

KOSQvxCioUrlUsageLoadingCtx::KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                         const KOSUnicodeString& iLateType,
                                                         KOSQvxVVSURLConnectionHolder* iHolder)
    : KOSQvxCioUrlUsageCtx(KOSQvxResourceReference(iUrl, iWS, iLateType))
{
  // With a null holder the context stays without one: GetConnection answers E_FAIL and the
  // Initialize methods store nothing until SetConnectionHolder is called.
  if (iHolder) SetConnectionHolder(iHolder);
}

// The two unnamed flags have no effect; they only select this overload.
KOSQvxCioUrlUsageLoadingCtx::KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                         const KOSUnicodeString& iLateType, bool, bool,
                                                         KOSQvxVVSURLConnectionHolder* iHolder)
    : KOSQvxCioUrlUsageLoadingCtx(iUrl, iWS, iLateType, iHolder)
{
}

// A null iWS counts as 0.
KOSQvxCioUrlUsageLoadingCtx::KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType,
                                                         bool, bool, KOSQvxVVSURLConnectionHolder* iHolder,
                                                         const int* iWS)
    : KOSQvxCioUrlUsageLoadingCtx(iUrl, iWS ? *iWS : 0, iLateType, iHolder)
{
}

KOSQvxCioUrlUsageLoadingCtx::~KOSQvxCioUrlUsageLoadingCtx() = default;

// The flag is atomic and so does not need the context's mutex.
HRESULT KOSQvxCioUrlUsageLoadingCtx::DisableCaching(bool iDisable)
{
  _cachingDisabled.store(iDisable, std::memory_order_release);
  return S_OK;
}

HRESULT KOSQvxCioUrlUsageLoadingCtx::EnableLocalVaultCaching(bool iEnable)
{
  _localVaultCaching.store(iEnable, std::memory_order_release);
  return S_OK;
}

// Saving contexts --------------------------------------------------------

KOSQvxCioUrlUsageSavingCtx::KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                       const KOSUnicodeString& iLateType)
    : KOSQvxCioUrlUsageCtx(KOSQvxResourceReference(iUrl, iWS, iLateType))
{
  _AttachNewHolder();
}

KOSQvxCioUrlUsageSavingCtx::KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                       const KOSUnicodeString& iLateType,
                                                       KOSQvxVVSURLConnectionHolder* iHolder)
    : KOSQvxCioUrlUsageCtx(KOSQvxResourceReference(iUrl, iWS, iLateType))
{
  if (iHolder) SetConnectionHolder(iHolder);
}

KOSQvxCioUrlUsageSavingCtx::KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                       const KOSUnicodeString& iLateType, bool,
                                                       KOSQvxVVSURLConnectionHolder* iHolder)
    : KOSQvxCioUrlUsageSavingCtx(iUrl, iWS, iLateType, iHolder)
{
}

KOSQvxCioUrlUsageSavingCtx::KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                       const KOSUnicodeString& iLateType, bool,
                                                       KOSQvxVVSURLConnectionHolder* iHolder,
                                                       const KOSVVSUrl& iUrlToUpdate, const int& iWSToUpdate)
    : KOSQvxCioUrlUsageSavingCtx(iUrl, iWS, iLateType, iHolder)
{
  // Goes through the setter, so an unset URL, or one that matches the context's own URL and WS,
  // plans no update.
  SetUrlToUpdate(iUrlToUpdate, iWSToUpdate);
}

KOSQvxCioUrlUsageSavingCtx::~KOSQvxCioUrlUsageSavingCtx() = default;

bool KOSQvxCioUrlUsageSavingCtx::NeedToBeCached() { return true; }

// The URL to save is that of the connection, so a connection must have been put into the holder
// before this call; without a holder or a connection it ends in a fatal check. The local reference
// keeps the holder alive while it is used.
HRESULT KOSQvxCioUrlUsageSavingCtx::GetUrlToSave(KOSVVSUrl& oUrl)
{
  KOSPlxSR<KOSQvxVVSURLConnectionHolder> holder;
  {
    KOSQvxVVSURLConnectionHolder* raw = nullptr;
    GetURLConnectionHolder(raw);
    holder = KOSPlxSR<KOSQvxVVSURLConnectionHolder>::Adopt(raw);
  }
  if (!holder) KOSFatalCheckFailed("!!_spConnectionHolder", __FILE__, __LINE__);
  KOSVVSURLConnection* pConnection = nullptr;
  holder->GetConnection(pConnection);
  KOS_FATAL_CHECK(pConnection);
  oUrl = pConnection->GetUrl();
  return S_OK;
}

void KOSQvxCioUrlUsageSavingCtx::SetUrlToUpdate(const KOSVVSUrl& iUrl, const int& iWS)
{
  if (!iUrl.IsSet()) return;
  // Both parts have to match for the call to be ignored: the same URL with WS 4 instead of 3 is
  // still an update. An ignored call leaves an earlier target in place.
  if (iUrl == GetUrlOfSDToOpen() && iWS == GetWSOfSDToOpen()) return;
  _urlToUpdate = iUrl;
  _wsToUpdate = iWS;
  _toBeUpdated = true;
}

// The target stays readable after UpdateUrl, which clears only the pending flag.
const KOSVVSUrl& KOSQvxCioUrlUsageSavingCtx::GetUrlForUpdateCtx(int* oWS) const
{
  if (oWS) *oWS = _wsToUpdate;
  return _urlToUpdate;
}

HRESULT KOSQvxCioUrlUsageSavingCtx::SetPrepared(const KOSVVSUrl* iUrl, const int* iWS)
{
  _prepared = true;
  // Only a context created without a URL takes the one given here, and only if both pointers are
  // set; a URL that is already there is kept. The late type stays the same in either case.
  if (!GetUrlOfSDToOpen().IsSet() && iUrl && iWS) {
    _SetReference(KOSQvxResourceReference(*iUrl, *iWS, GetLTOfSDToOpen()));
  }
  return S_OK;
}

// Moves the context to the recorded target. After SetUrlToUpdate(U, 2), the context stands for U
// with WS 2 and its old late type. The pending flag is cleared, so a second call answers E_FAIL
// until a new target is accepted.
HRESULT KOSQvxCioUrlUsageSavingCtx::UpdateUrl()
{
  if (!_toBeUpdated) return E_FAIL;
  _SetReference(KOSQvxResourceReference(_urlToUpdate, _wsToUpdate, GetLTOfSDToOpen()));
  _toBeUpdated = false;
  _updated = true;
  return S_OK;
}

// The URL to save is fixed at construction and is not passed on as an update target; the last
// number is ignored.
KOSQvxCioNoCacheUrlUsageSavingCtx::KOSQvxCioNoCacheUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS,
                                                                     const KOSUnicodeString& iLateType, bool iFlag,
                                                                     KOSQvxVVSURLConnectionHolder* iHolder,
                                                                     const KOSVVSUrl& iUrlToSave, const int&)
    : KOSQvxCioUrlUsageSavingCtx(iUrl, iWS, iLateType, iFlag, iHolder), _urlToSave(iUrlToSave)
{
}

KOSQvxCioNoCacheUrlUsageSavingCtx::~KOSQvxCioNoCacheUrlUsageSavingCtx() = default;

// Unlike the base version this needs neither a holder nor a connection, so it can be called at any
// time.
HRESULT KOSQvxCioNoCacheUrlUsageSavingCtx::GetUrlToSave(KOSVVSUrl& oUrl)
{
  oUrl = _urlToSave;
  return S_OK;
}
