#pragma once

#include <mutex>

#include "KOSIQvxIncidentCell.h"
#include "KOSMetaClass.h"

// The incident cell: data extension of KOSError. Its fields are guarded by
// its own mutex; the extended error is fixed for its life.
class KOSQvxIncidentCell : public KOSIQvxIncidentCell {
  KOS_DECLARE_CLASS

 public:
  static KOSBaseUnknown* Create();

  HRESULT GetAttachmentName(KOSString& oName) override;
  HRESULT GetAttachedObject(KOSBaseUnknown*& oObject) override;
  HRESULT GetAttachedText(KOSUnicodeString& oText) override;
  HRESULT AttachObject(KOSBaseUnknown* iObject, KOSString iName) override;
  HRESULT AttachText(KOSUnicodeString iText, KOSString iName) override;
  KOSPlxSR<KOSError> GetError() override;
  HRESULT GetErrorPtr(KOSError** oError) override;
  KOSUnicodeString GetMessage() override;
  void SetSource(const KOSUnicodeString& iSource) override;
  KOSUnicodeString GetSource() override;
  void AppendDetails(const KOSUnicodeString& iDetails) override;
  KOSUnicodeString GetDetails() override;

 protected:
  ~KOSQvxIncidentCell() override;

 private:
  KOSError* _Error() const;

  std::mutex _mutex;
  KOSString _attachmentName;
  KOSUnicodeString _attachedText;
  KOSBaseUnknown* _attachedObject = nullptr;  // holds one reference
  KOSUnicodeString _source;
  KOSUnicodeString _details;
};
