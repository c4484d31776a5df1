#pragma once

#include <optional>

#include "KOSBaseUnknown.h"
#include "KOSIID.h"
#include "KOSIQvxFileTransactionMerger.h"
#include "KOSListVal.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"
#include "KOSQvxLocalSaveTransactionMode.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSUnicodeString.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIQvxTransactionsManager = KOSIID::FromText("{3E9D4B70-8C21-4F6A-B5D3-91A7E0C4F286}");

// Commit, names and restore of the transactions of a session image; a
// local-save image answers it through a data extension. A transaction name
// is one plain component of the image directory: the operations that take
// one refuse any other with E_INVALIDARG and change nothing. Main thread.
class KOSQVX_EXPORT KOSIQvxTransactionsManager : public KOSBaseUnknown {
 public:
  // Appends the journal line of iName (the current name as its previous),
  // then makes iName current with iMode. E_FAIL, names unchanged, when the
  // line cannot be written.
  virtual HRESULT CommitWithState(const KOSUnicodeString& iName, LocalSaveTransaction::Mode iMode) = 0;
  // S_OK with the image directory; S_FALSE when none is set yet.
  virtual HRESULT GetBasePath(KOSUnicodeString& oPath) = 0;
  // Takes iPath as the image directory, made when missing. S_FALSE when it
  // has no journal yet (a fresh image), S_OK when it has one.
  virtual HRESULT NewFromPath(const KOSUnicodeString& iPath) = 0;
  // Takes iPath, which must be a directory with a journal (else E_UNEXPECTED).
  virtual HRESULT LoadFromPath(const KOSUnicodeString& iPath) = 0;
  // LoadFromPath, then lists the transactions: S_OK when some can be
  // restored, S_FALSE when none.
  virtual HRESULT LoadFromDescriptor(const KOSUnicodeString& iPath) = 0;
  // True when the current transaction is valid (mode 1).
  virtual bool IsCurrentTransactionValid() = 0;
  // Appends the image (when it loads) and its restorable transactions, the
  // newest first; each entry carries one reference for the caller.
  virtual HRESULT GetListTransactionsToRestore(KOSListPtrKOSQvxSessionImageDescriptor& oList) = 0;
  // The current name becomes the previous one, iName the current one.
  virtual HRESULT SetCurrentTransactionName(const KOSUnicodeString& iName, LocalSaveTransaction::Mode iMode) = 0;
  // Clears the current and previous names and the mode (not the name to restore).
  virtual void ResetTransactionNames() = 0;
  virtual std::optional<KOSUnicodeString> GetCurrentTransactionName() = 0;
  virtual std::optional<KOSUnicodeString> GetPreviousTransactionName() = 0;
  virtual HRESULT SetTransactionToRestoreName(const KOSUnicodeString& iName) = 0;
  virtual std::optional<KOSUnicodeString> GetTransactionToRestoreName() = 0;
  // Current and previous names both become iName, mode valid.
  virtual HRESULT SetMergedTransactionName(const KOSUnicodeString& iName) = 0;
  virtual HRESULT GetVaultSite(KOSUnicodeString& oSite) = 0;
  // A new merger of the image's user-visible transactions, or empty.
  virtual KOSPlxSR<KOSIQvxFileTransactionMerger> GetMerger() = 0;

 protected:
  // The names of the transactions the user may restore, in list order.
  virtual KOSListValKOSUnicodeString PopUserVisibleTransactions() = 0;
};

using KOSIQvxTransactionsManager_var = KOSVar<KOSIQvxTransactionsManager, IID_KOSIQvxTransactionsManager>;

// The defaults of a transactions manager: it keeps the names, the mode and
// the image directory; listing, restoring, merging and the vault site are
// not known here (E_NOTIMPL, empty).
class KOSQVX_EXPORT KOSQvxTransactionsManagerAdapter : public KOSIQvxTransactionsManager {
  KOS_DECLARE_CLASS
  KOSQvxTransactionsManagerAdapter() = default;

  HRESULT CommitWithState(const KOSUnicodeString& iName, LocalSaveTransaction::Mode iMode) override;
  HRESULT GetBasePath(KOSUnicodeString& oPath) override;
  HRESULT NewFromPath(const KOSUnicodeString& iPath) override;
  HRESULT LoadFromPath(const KOSUnicodeString& iPath) override;
  HRESULT LoadFromDescriptor(const KOSUnicodeString& iPath) override;
  bool IsCurrentTransactionValid() override;
  HRESULT GetListTransactionsToRestore(KOSListPtrKOSQvxSessionImageDescriptor& oList) override;
  HRESULT SetCurrentTransactionName(const KOSUnicodeString& iName, LocalSaveTransaction::Mode iMode) override;
  void ResetTransactionNames() override;
  std::optional<KOSUnicodeString> GetCurrentTransactionName() override;
  std::optional<KOSUnicodeString> GetPreviousTransactionName() override;
  HRESULT SetTransactionToRestoreName(const KOSUnicodeString& iName) override;
  std::optional<KOSUnicodeString> GetTransactionToRestoreName() override;
  HRESULT SetMergedTransactionName(const KOSUnicodeString& iName) override;
  HRESULT GetVaultSite(KOSUnicodeString& oSite) override;
  KOSPlxSR<KOSIQvxFileTransactionMerger> GetMerger() override;

  // True once an image directory is set.
  bool IsSet() const { return !_basePath.IsEmpty(); }

 protected:
  ~KOSQvxTransactionsManagerAdapter() override = default;
  KOSListValKOSUnicodeString PopUserVisibleTransactions() override;
  // Nothing to delete here: S_OK.
  HRESULT DeleteDatabaseFile() { return S_OK; }

  std::optional<KOSUnicodeString> _currentName;
  std::optional<KOSUnicodeString> _previousName;
  LocalSaveTransaction::Mode _mode = LocalSaveTransaction::None;
  KOSUnicodeString _basePath;  // the image directory; empty until NewFromPath or LoadFromPath
  std::optional<KOSUnicodeString> _transactionToRestore;
};
