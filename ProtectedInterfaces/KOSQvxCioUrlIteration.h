#pragma once

#include "KOSBaseUnknown.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// What a stream-transfer callback is told of one stream: its vault URL, its
// late type and an integer of its maker's. Component object; it cannot be
// made by class name. Read-only after construction.
class KOSQVX_EXPORT KOSQvxCioUrlIteration : public KOSBaseUnknown {
  KOS_DECLARE_CLASS
 public:
  KOSQvxCioUrlIteration(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType, int iValue);

  // A new copy of the URL that the caller deletes; null when it cannot be
  // allocated.
  KOSVVSUrl* GetUrl() const;
  const KOSUnicodeString& GetLateType() const { return _lateType; }
  int GetValue() const { return _value; }

  KOSQvxCioUrlIteration(const KOSQvxCioUrlIteration&) = delete;
  KOSQvxCioUrlIteration& operator=(const KOSQvxCioUrlIteration&) = delete;

 protected:
  ~KOSQvxCioUrlIteration() override;

 private:
  KOSVVSUrl _url;
  KOSUnicodeString _lateType;
  int _value;
};
