#pragma once

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxList.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSVVSUrl.h"

// The transaction's record of one usage context: where its stream was found
// in the cache, or the new cache URL it is to be written to. Reference
// counted; lives as long as its transaction and is used on that
// transaction's thread.
class KOSQVX_EXPORT KOSQvxCioTransferCtx : public KOSPlxSharable {
 public:
  // iCtx is required (fatal check); a reference is held on it.
  explicit KOSQvxCioTransferCtx(KOSQvxCioUrlUsageCtx* iCtx);
  KOSQvxCioTransferCtx(const KOSQvxCioTransferCtx& iOther);
  ~KOSQvxCioTransferCtx() override;

  KOSQvxCioUrlUsageCtx* GetAssociatedContext() const { return _spAssociatedUrlContext.get(); }
  // The usage context's reference as it was at construction.
  KOSQvxResourceReference GetAskedUrl() const { return _askedReference; }
  KOSUnicodeString getLateType() const { return _askedReference.GetLateType(); }

  // The cache URL the stream was found under; a transfer is needed when a
  // different destination is set.
  void SetRelativeUrlFoundInCache(const KOSVVSUrl& iUrl);
  // The new cache URL to write the stream to (a null or unset one is
  // ignored); a transfer is needed when a different cached URL is set.
  void SetDestinationUrl(const KOSVVSUrl* iUrl);
  // S_OK and the URL; E_FAIL and an unset URL when there is none.
  HRESULT GetRelativeUrlFoundInCache(KOSVVSUrl& oUrl) const;
  HRESULT GetDestinationUrl(KOSVVSUrl& oUrl) const;
  // The destination, else the cached URL. S_OK when the stream was found in
  // the cache; otherwise the vault library's answer whether the URL exists.
  HRESULT GetFinalURL(KOSVVSUrl& oUrl) const;
  bool NeedsATransfer() const { return _needsATransfer; }
  // Whether the usage context has a holder that holds no connection yet.
  bool NeedToCreateConnection() const { return _needToCreateConnection; }

  // The pairs (source, destination) of the transfers that need one, in
  // order; opens the connections of streams found in the cache on the way.
  // The source is the cached URL when set, else the asked one; a pair whose
  // cached URL is its destination is skipped. Both arrays get equal lengths.
  static void GetSourceAndDestinationUrls(const KOSPlxList<KOSQvxCioTransferCtx>& iTransfers,
                                          KOSPlxArray<KOSVVSUrl>& oSources, KOSPlxArray<KOSVVSUrl>& oDestinations);
  // True when every destination is an archive of the cache ("AW") and every
  // usage context expects an MD5; true for an empty list.
  static bool AreAllDestinationsArchivesWithMD5(const KOSPlxList<KOSQvxCioTransferCtx>& iTransfers);

  KOSQvxCioTransferCtx& operator=(const KOSQvxCioTransferCtx&) = delete;

 private:
  void _ComputeUrlConnectionStatus();

  KOSPlxSR<KOSQvxCioUrlUsageCtx> _spAssociatedUrlContext;  // never null
  KOSQvxResourceReference _askedReference;
  bool _needsATransfer = false;
  bool _needToCreateConnection = false;
  KOSVVSUrl _relativeUrlFoundInCache;
  KOSVVSUrl _destinationUrl;
};
