#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "KOSHResult.h"
#include "KOSPlxCollectionManager.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSQvxVVSURLConnectionHolder.h"
#include "KOSUuid.h"
#include "KOSVVSUrlAndStreamManager.h"

class KOSILockBytes2;
class KOSQvxPowerIOURLCachedConnection;

// The use of one stream by a request to load or save it: the connection its
// bytes are read through, its size, the MD5 the caller expects, the
// transaction that handles it and how that transaction ended for it.
// Reference counted, heap only; only the loading and saving kinds are made.
//
// Threads: the caller's, the transaction's and download threads share a
// context. Its mutex (not recursive; no operation that takes it calls another
// that does) guards the holder pointer's use, the expected MD5 and the
// transaction UUID; the size and the status are atomics. The resource
// reference is not guarded: only the saving kind changes it, inside its own
// transaction's steps, while nobody else reads it.
class KOSQVX_EXPORT KOSQvxCioUrlUsageCtx : public KOSPlxSharable {
 public:
  enum TransactionStatus : std::int32_t {
    NotSet = 0,                // no transaction settled it
    Transferred = 1,           // in neither cancelled-checkout list
    CanceledWithFallback = 2,  // only among the checkouts cancelled with fallback
    Canceled = 3,              // among the fully cancelled checkouts
  };

  ~KOSQvxCioUrlUsageCtx() override;

  // S_OK and the held connection; E_FAIL and null when there is no holder
  // or no connection. The connection stays the holder's.
  HRESULT GetConnection(KOSVVSURLConnection*& oConnection) const;
  KOSVVSURLConnection* GetConnection() const;
  // The held connection's lock-bytes (one reference for the caller); E_FAIL
  // when there is no holder or no connection.
  HRESULT GetILockBytes2(KOSILockBytes2*& oLockBytes) const;
  // The holder with one reference for the caller, or null; S_OK.
  HRESULT GetURLConnectionHolder(KOSQvxVVSURLConnectionHolder*& oHolder) const;

  HRESULT GetUrlToBeOpened(KOSVVSUrl& oUrl, int& oWS) const;
  HRESULT GetStreamDescriptorLateType(KOSUnicodeString& oLateType) const;
  const KOSQvxResourceReference& GetSDRefToOpen() const { return _reference; }
  const KOSVVSUrl& GetUrlOfSDToOpen() const { return _reference.GetVVSUrl(); }
  int GetWSOfSDToOpen() const { return _reference.GetWMStamp(); }
  const KOSUnicodeString& GetLTOfSDToOpen() const { return _reference.GetLateType(); }

  // In bytes; -1 while unknown.
  long long GetStreamSize() const { return _size.load(std::memory_order_acquire); }
  void SetStreamSize(long long iSize) { _size.store(iSize, std::memory_order_release); }
  // DEFAULT_KOSMD5 while unset.
  void GetExpectedMD5(KOSMD5& oMD5) const;
  void SetExpectedMD5(KOSMD5& iMD5);
  // S_OK with the UUID of the transaction it was declared in; E_FAIL with
  // oUuid untouched before that.
  HRESULT GetUuid(KOSUuid& oUuid) const;
  TransactionStatus GetTransactionStatus() const { return _status.load(std::memory_order_acquire); }

  KOSQvxCioUrlUsageCtx(const KOSQvxCioUrlUsageCtx&) = delete;
  KOSQvxCioUrlUsageCtx& operator=(const KOSQvxCioUrlUsageCtx&) = delete;

 protected:
  friend class KOSQvxPowerIOCachingBusinessLogic;
  friend class KOSQvxCuteIOTransaction;
  friend class KOSStreamsLoader;
  friend class KOSAsyncMTVVSTasksFactory;  // marks the contexts a test hook cancels
  friend class KOSQvxSharedFileDico;
  friend struct KOSQvxCioUrlUsageCtxAccess;  // tests

  explicit KOSQvxCioUrlUsageCtx(const KOSQvxResourceReference& iReference);

  // Marks the context as declared in the transaction iUuid.
  void SetUuid(const KOSUuid& iUuid);
  // Written by the loading side once a transfer has ended.
  void SetTransactionStatus(TransactionStatus iStatus) { _status.store(iStatus, std::memory_order_release); }
  // Attaches iConnectionHolder (required; a context gets one holder at most:
  // fatal check otherwise) and empties it, destroying a connection it owned.
  void SetConnectionHolder(KOSQvxVVSURLConnectionHolder* iConnectionHolder);
  // Installs iConnection into the holder (owned when iOwned); nothing when
  // there is no holder. S_OK.
  HRESULT InitializeConnectionHolder(KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned) const;
  // Installs iConnection into the holder as one more owner of it; nothing
  // when there is no holder. S_OK.
  HRESULT InitializeSharedConnectionHolder(const std::shared_ptr<KOSQvxPowerIOURLCachedConnection>& iConnection) const;
  // Builds a holder of its own and attaches it.
  void _AttachNewHolder();
  // Replaces the reference; only inside the context's own transaction steps.
  void _SetReference(const KOSQvxResourceReference& iReference) { _reference = iReference; }

 private:
  KOSQvxResourceReference _reference;
  KOSPlxSR<KOSQvxVVSURLConnectionHolder> _spConnectionHolder;  // set once, under _mutex
  std::atomic<long long> _size{-1};
  mutable std::mutex _mutex;
  KOSMD5 _expectedMD5;  // guarded by _mutex
  KOSUuid _uuid;        // guarded by _mutex
  bool _uuidSet = false;  // guarded by _mutex
  std::atomic<TransactionStatus> _status{NotSet};
};

// A context of a stream to load. Its two flags are atomics.
class KOSQVX_EXPORT KOSQvxCioUrlUsageLoadingCtx : public KOSQvxCioUrlUsageCtx {
 public:
  // With a holder of its own.
  explicit KOSQvxCioUrlUsageLoadingCtx(const KOSQvxResourceReference& iReference);
  KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType);
  // With iHolder when not null, else with no holder at all.
  KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType,
                              KOSQvxVVSURLConnectionHolder* iHolder);
  // The same; the two flags have no effect.
  KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType, bool, bool,
                              KOSQvxVVSURLConnectionHolder* iHolder);
  // The same with the WS from iWS (0 when null).
  KOSQvxCioUrlUsageLoadingCtx(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType, bool, bool,
                              KOSQvxVVSURLConnectionHolder* iHolder, const int* iWS);
  ~KOSQvxCioUrlUsageLoadingCtx() override;

  // A context with caching disabled is opened straight from the vault and
  // not written to the cache. S_OK.
  HRESULT DisableCaching(bool iDisable);
  HRESULT EnableLocalVaultCaching(bool iEnable);
  bool IsCachingDisable() const { return _cachingDisabled.load(std::memory_order_acquire); }
  bool IsLocalVaultCaching() const { return _localVaultCaching.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> _cachingDisabled{false};
  std::atomic<bool> _localVaultCaching{false};
};

// A context of a stream to save; it may name the URL and WS that the saved
// stream replaces. Its flags change only in its transaction's steps.
class KOSQVX_EXPORT KOSQvxCioUrlUsageSavingCtx : public KOSQvxCioUrlUsageCtx {
 public:
  // With a holder of its own.
  KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType);
  // With iHolder when not null, else with no holder.
  KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType,
                             KOSQvxVVSURLConnectionHolder* iHolder);
  KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType, bool,
                             KOSQvxVVSURLConnectionHolder* iHolder);
  // The same, then SetUrlToUpdate(iUrlToUpdate, iWSToUpdate).
  KOSQvxCioUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType, bool,
                             KOSQvxVVSURLConnectionHolder* iHolder, const KOSVVSUrl& iUrlToUpdate,
                             const int& iWSToUpdate);
  ~KOSQvxCioUrlUsageSavingCtx() override;

  // Whether the saved stream goes into the cache.
  virtual bool NeedToBeCached();

  // Records the URL and WS the saved stream replaces; ignored when iUrl is
  // unset or both equal the context's own.
  void SetUrlToUpdate(const KOSVVSUrl& iUrl, const int& iWS);
  // The URL to update, and its WS through oWS when given.
  const KOSVVSUrl& GetUrlForUpdateCtx(int* oWS) const;
  bool SupposedToBeUpdated() const { return _toBeUpdated; }
  bool IsPrepared() const { return _prepared; }

 private:
  friend class KOSQvxCuteIOTransaction;
  friend struct KOSQvxCioUrlUsageCtxAccess;  // tests

  // The URL of the held connection; a holder holding a connection is
  // required (fatal checks). S_OK.
  virtual HRESULT GetUrlToSave(KOSVVSUrl& oUrl);
  // Marks it prepared; a context without a URL of its own takes iUrl and
  // iWS when both are given. S_OK.
  HRESULT SetPrepared(const KOSVVSUrl* iUrl, const int* iWS);
  // Takes the URL to update as its own: E_FAIL and no change when none was
  // recorded.
  HRESULT UpdateUrl();

  bool _prepared = false;
  bool _toBeUpdated = false;
  bool _updated = false;
  KOSVVSUrl _urlToUpdate;
  int _wsToUpdate = 0;
};

// A saving context whose stream is saved from a URL of the caller's and
// never cached.
class KOSQVX_EXPORT KOSQvxCioNoCacheUrlUsageSavingCtx : public KOSQvxCioUrlUsageSavingCtx {
 public:
  // The last argument is not used.
  KOSQvxCioNoCacheUrlUsageSavingCtx(const KOSVVSUrl& iUrl, int iWS, const KOSUnicodeString& iLateType, bool,
                                    KOSQvxVVSURLConnectionHolder* iHolder, const KOSVVSUrl& iUrlToSave, const int&);
  ~KOSQvxCioNoCacheUrlUsageSavingCtx() override;

  bool NeedToBeCached() override { return false; }

 private:
  HRESULT GetUrlToSave(KOSVVSUrl& oUrl) override;

  KOSVVSUrl _urlToSave;
};

// The collections manager of context pointers (KOSQvxCioUrlUsageCtx*): one
// stream is one element, whatever the context; it compares and hashes the
// contexts' 32-byte stream identifiers. A null context is a fatal check.
class KOSQVX_EXPORT KOSQvxCioUrlUsageCtxManager : public KOSPlxValueManager<KOSQvxCioUrlUsageCtx*> {
 public:
  bool IsOrdered() const override { return true; }
  int Compare(const void* iA, const void* iB) const override;
  std::uint32_t Hash(const void* iElement) const override;
  static const KOSQvxCioUrlUsageCtxManager& Get();
};

// Hashed containers of context pointers through that manager.
struct KOSQvxCioUrlUsageCtxHash {
  std::size_t operator()(KOSQvxCioUrlUsageCtx* iCtx) const
  {
    return KOSQvxCioUrlUsageCtxManager::Get().Hash(&iCtx);
  }
};
struct KOSQvxCioUrlUsageCtxEqual {
  bool operator()(KOSQvxCioUrlUsageCtx* a, KOSQvxCioUrlUsageCtx* b) const
  {
    return KOSQvxCioUrlUsageCtxManager::Get().Compare(&a, &b) == 0;
  }
};
