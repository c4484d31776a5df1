#pragma once

#include <cstdint>
#include <unordered_set>

#include "KOSQvxExport.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSQvxSessionImageDescriptor.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"

// One transaction directory of a session image (its name, inside the image
// directory) as the session-image manager sees it; a session image derives
// from it and is then its own transaction until one is named. Made anew at
// each listing. Main thread.
class KOSQVX_EXPORT KOSQvxLocalSaveTransaction : public QvxSessionImageAdapter {
  KOS_DECLARE_CLASS
  // The base of an image: no transaction name; transaction directory and
  // image path are both iPath.
  explicit KOSQvxLocalSaveTransaction(const KOSUnicodeString& iPath);
  // Transaction iName of iImage (which must exist: fatal check), holding a
  // reference to it. A name that is not one plain component gives a
  // transaction without directory, whose path operations answer E_INVALIDARG.
  KOSQvxLocalSaveTransaction(QvxSessionImageAdapter* iImage, const KOSUnicodeString& iName);

  // The image's times, with the time of this transaction's "is.log" as the
  // modification time. E_UNEXPECTED without an image.
  HRESULT GetTimes(KOSTime& oCreation, KOSTime& oModification) override;
  HRESULT GetImageStatus(ImageType& oStatus) override;
  HRESULT GetName(KOSUnicodeString& oName) override;
  // The image's size. E_UNEXPECTED without an image.
  HRESULT GetSizeKB(std::int32_t& oSize) override;
  // "snap.jpg" of the transaction directory: S_OK when the file is there,
  // S_FALSE when not (the path is given either way).
  HRESULT GetSessionPreviewFilePath(KOSUnicodeString& oPath) override;
  HRESULT GetLoginParts(KOSUnicodeString& oUser, KOSUnicodeString& oServerName, KOSUnicodeString& oSecurityContext,
                        KOSUnicodeString& oServerPort) override;
  // The image with one more reference (empty for an image's own base).
  KOSQvxSessionImageDescriptor_var GetImage() override;
  KOSUnicodeString GetTransactionName() override;
  // S_OK with the identifier when there is one, else S_FALSE.
  HRESULT GetLocalSaveId(KOSUuid& oId) override;
  HRESULT GetLoginInfos(KOSQVXUnicodeStringHTab& oTable) override;
  // "men.tos" and "mem.ufo" of the transaction directory, as the preview.
  HRESULT GetTOSFilePath(KOSUnicodeString& oPath) override;
  HRESULT GetUFOFilePath(KOSUnicodeString& oPath) override;
  // Reads the "is.log" copy of the transaction directory into the is.log
  // data (its ReadFromDirectory answer). An image reads nothing (S_OK).
  virtual HRESULT ReadCopy();

  // "editors" and "editors.infra" of the transaction directory, as the preview.
  HRESULT GetEditorsFilePath(KOSUnicodeString& oPath) const;
  HRESULT GetInfraEditorsFilePath(KOSUnicodeString& oPath) const;

  // The transaction directory follows: the image directory joined with
  // iName, the image directory for an empty name, none for a name that is
  // not one plain component.
  void SetTransactionName(const KOSUnicodeString& iName);
  void SetStatus(std::int32_t iStatus) { _isLog._status = iStatus; }
  // S_OK at once for a new image (status 0); else the transaction directory
  // must hold "men.tos" and "is.log" (E_FAIL), the time becomes that of
  // "is.log" and ReadCopy's answer is returned.
  HRESULT Load();
  // Offline (the strict maintenance mode), or both validity numbers set.
  bool IsUsable() const;
  // A restorable copy (status 3) that is usable.
  bool IsRestorable() const;

  KOSQvxLocalSaveIsLogData& GetIsLogData() { return _isLog; }
  const KOSQvxLocalSaveIsLogData& GetIsLogData() const { return _isLog; }
  const KOSUnicodeString& GetTransactionDirectory() const { return _transactionDirectory; }

  // Identity in sets: the transaction name.
  std::uint32_t Hash() const { return _transactionName.ComputeHashKey(); }
  int Cmp(const KOSQvxLocalSaveTransaction& iOther) const { return _transactionName.Compare(iOther._transactionName); }

 protected:
  ~KOSQvxLocalSaveTransaction() override = default;
  // oPath = the transaction directory joined with iName; S_OK when it
  // exists, S_FALSE when not; E_INVALIDARG without a directory.
  HRESULT _FilePath(const KOSUnicodeString& iName, KOSUnicodeString& oPath) const;

  KOSQvxLocalSaveIsLogData _isLog;
  KOSUnicodeString _transactionName;       // empty for an image until a current transaction is named
  KOSUnicodeString _transactionDirectory;  // image directory joined with the name
  KOSUnicodeString _imagePath;
  KOSTime _time;                           // of the "is.log" copy, set by Load
  KOSQvxSessionImageDescriptor_var _image;  // one reference; none for an image's own base
};

// Sets of transactions hold no reference and know two transactions of one
// name as one member.
struct KOSQvxLocalSaveTransactionHash {
  std::size_t operator()(const KOSQvxLocalSaveTransaction* iTransaction) const { return iTransaction->Hash(); }
};
struct KOSQvxLocalSaveTransactionEqual {
  bool operator()(const KOSQvxLocalSaveTransaction* a, const KOSQvxLocalSaveTransaction* b) const
  {
    return a->Cmp(*b) == 0;
  }
};
using KOSQvxLocalSaveTransactionSet =
    std::unordered_set<KOSQvxLocalSaveTransaction*, KOSQvxLocalSaveTransactionHash, KOSQvxLocalSaveTransactionEqual>;
