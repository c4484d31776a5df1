#pragma once

#include "KOSPlxList.h"
#include "KOSQvxPowerIOSavingBaseTransaction.h"

// The local save: the streams of a local-save image are given cache files,
// their URL updates applied and their entries committed locked with the
// local-save identifiers, so that the cleaner keeps them; nothing goes to the
// vault. With "QVX_LOG_LOCAL_SAVE_STREAMS" each commit writes the path of
// every committed stream's cache file, one per line, into the image's
// journal "LS_<transaction>.txt".
class KOSQVX_EXPORT KOSQvxPowerIOLocalSavingTransaction : public KOSQvxPowerIOSavingBaseTransaction {
 public:
  KOSQvxPowerIOLocalSavingTransaction();
  ~KOSQvxPowerIOLocalSavingTransaction() override;

  // iContext must be a saving context; states 0 and 1 (back to 0). A second
  // context of a registered reference replaces the first.
  HRESULT Register(const KOSQvxCioUrlUsageCtx* iContext) override;
  // Finds or creates the cache files of every context, failures included;
  // 1 unless the last answer is a failure.
  HRESULT Prepare() override;
  // Applies the URL updates: state 1 -> 2. Nothing is sent.
  HRESULT Execute() override;
  using KOSQvxCuteIOTransaction::Execute;
  // States 1 and 2 -> 3 (others: S_OK, nothing done): commits every stream,
  // a failure of one does not stop the others and is the answer.
  HRESULT Commit() override;
  // States 1 and 2 -> 4 (others: S_OK, nothing done); nothing is removed.
  HRESULT Abort() override;

 private:
  KOSPlxList<KOSQvxCioUrlUsageSavingCtx> _NewContexts;  // registered without a vault URL
};
