#pragma once

#include <vector>

#include "KOSIQvxTransactionsManager.h"
#include "KOSQvxExport.h"

class KOSQvxLocalSaveImage;
class KOSQvxLocalSaveTransaction;

// The transactions manager of a local-save image: a data extension of
// "KOSQvxLocalSaveImage" for KOSIQvxTransactionsManager, which reaches its
// image through the object it extends. It lists the image's transactions
// from its journal and hands out mergers. Main thread.
class KOSQVX_EXPORT KOSQvxLocalSaveTransactionManager : public KOSQvxTransactionsManagerAdapter {
  KOS_DECLARE_CLASS
  static KOSBaseUnknown* Create() { return new KOSQvxLocalSaveTransactionManager; }

  HRESULT LoadFromDescriptor(const KOSUnicodeString& iPath) override;
  HRESULT GetListTransactionsToRestore(KOSListPtrKOSQvxSessionImageDescriptor& oList) override;
  // Also moves the image's transaction name and directory.
  HRESULT SetCurrentTransactionName(const KOSUnicodeString& iName, LocalSaveTransaction::Mode iMode) override;
  HRESULT SetMergedTransactionName(const KOSUnicodeString& iName) override;
  // "LocalVaultPXn"; S_OK.
  HRESULT GetVaultSite(KOSUnicodeString& oSite) override;
  KOSPlxSR<KOSIQvxFileTransactionMerger> GetMerger() override;

  // The journal's transactions that load, in journal order: every
  // restorable one, then the last other one when it is usable (with the
  // image's status). Lines marked broken and names that are not one plain
  // component are left out. S_FALSE without journal.
  HRESULT ListTransactions(std::vector<KOSQvxSessionImageDescriptor_var>& oList);

 protected:
  ~KOSQvxLocalSaveTransactionManager() override = default;
  KOSListValKOSUnicodeString PopUserVisibleTransactions() override;

 private:
  // The image this extends, or null after an assertion report.
  KOSQvxLocalSaveImage* _Image(int iLine) const;
};
