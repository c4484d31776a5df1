#pragma once

#include <map>

#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

// What the saving kinds share: the saving contexts registered under their
// resource references, a second level of the cache transaction that every
// cache call of theirs goes through, the size of what is to be sent and the
// re-pointing of a prepared link stream.
class KOSQVX_EXPORT KOSQvxPowerIOSavingBaseTransaction : public KOSQvxCuteIOTransaction {
 public:
  // The sum over the contexts to cache of (bytes / 1024) + 1. S_OK; 0 and
  // 0x80004005 when one of them holds no connection with lock-bytes.
  HRESULT GetSizeOfStreamsToTransfer(unsigned int& oSizeInKB) const override;
  // Re-points the prepared link stream (iOldUrl, iOldWS, "KOSLnk") to
  // (iNewUrl, iNewWS, "KOSLnk"); the commit re-indexes it. S_OK; an
  // assertion and 0x80004005 when no prepared context has that reference.
  HRESULT UpdatePreparedLnkUrl(const KOSVVSUrl& iOldUrl, int iOldWS, const KOSVVSUrl& iNewUrl, int iNewWS) override;

 protected:
  KOSQvxPowerIOSavingBaseTransaction(const char* iKindName, KOSVVSTransaction* iVaultTransaction);
  ~KOSQvxPowerIOSavingBaseTransaction() override;

  struct RefLess {
    bool operator()(const KOSQvxResourceReference& a, const KOSQvxResourceReference& b) const;
  };
  using Registered = std::map<KOSQvxResourceReference, KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>, RefLess>;

  // The logic behind the second level; null when none was opened.
  KOSQvxPowerIOCachingBusinessLogic* SavingLogic() const { return _secondAutoTransaction.Held(); }
  // The connection iContext's holder holds (the holder's), or null.
  static KOSVVSURLConnection* HeldConnection(const KOSQvxCioUrlUsageCtx& iContext);
  // Gives iNew a copy, owned, of the connection that iOld holds, if any.
  static void CloneConnection(const KOSQvxCioUrlUsageCtx& iOld, const KOSQvxCioUrlUsageCtx& iNew);
  // Sends the context notification iBit when the notifier's mode has it:
  // the success form for iCode S_OK, else the error form with iCode.
  void NotifyContext(const KOSQvxCioUrlUsageCtx& iContext, int iBit, HRESULT iCode = S_OK);
  // Commits one saved stream at iCachedUrl under the lock kind iLock: when
  // its URL was updated, under the reference its connection was opened for,
  // re-indexed under the context's own and given a new connection, else
  // under the context's own. The first failure; a new connection that cannot
  // be opened only through oConnection (S_OK otherwise).
  HRESULT CommitSavedStream(KOSQvxCioUrlUsageSavingCtx& iContext, const KOSVVSUrl& iCachedUrl, eLockType iLock,
                            HRESULT& oConnection);
  // Commits the stream at the URL of iContext's held connection (given in
  // oCachedUrl) as CommitSavedStream does; a stream the cache does not have or
  // refuses is reported, a refused one also to the context. S_FALSE when no
  // connection is held, else CommitSavedStream's answer.
  HRESULT CommitHeldStream(KOSQvxCioUrlUsageSavingCtx& iContext, eLockType iLock, KOSVVSUrl& oCachedUrl,
                           HRESULT& oConnection);

  Registered _Registered;

 private:
  KOSQvxPowerIOAutoTransaction _secondAutoTransaction{1};  // forced: the saving kinds hold two levels
};
