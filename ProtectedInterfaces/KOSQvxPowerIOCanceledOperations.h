#pragma once

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

// The process-wide record of cancelled checkouts: per transaction UUID, the
// source URLs whose transfer was cancelled outright and those cancelled with
// a fallback. Transfer threads register, the loaders read and forget. Every
// operation is atomic under one mutex; any thread.
class KOSQVX_EXPORT KOSQvxPowerIOCanceledOperations {
 public:
  KOSQvxPowerIOCanceledOperations() = delete;

  // Appends each non-empty array to the transaction's list of its kind
  // (duplicates kept; an empty array makes no entry). S_OK.
  static HRESULT RegisterCanceledCheckout(const KOSUuid& iTransactionId,
                                          const KOSPlxArray<KOSVVSUrl>& iSourceUrlsFullyCanceled,
                                          const KOSPlxArray<KOSVVSUrl>& iSourceUrlsCanceledWithFallback);
  // Each output whose kind has an entry for the transaction becomes a copy
  // of it; the other is left as it was. S_OK, or S_FALSE when neither kind
  // has an entry. The entries stay.
  static HRESULT GetCanceledCheckout(const KOSUuid& iTransactionId, KOSPlxArray<KOSVVSUrl>& oFullyCanceled,
                                     KOSPlxArray<KOSVVSUrl>& oCanceledWithFallback);
  // Forgets the transaction in both kinds: S_OK when both had an entry,
  // S_FALSE when at least one had none.
  static HRESULT RemoveTransactionData(const KOSUuid& iTransactionId);
};
