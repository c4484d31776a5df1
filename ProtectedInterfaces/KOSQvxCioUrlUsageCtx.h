#pragma once

#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"

// The use of one stream by a request, named by its resource reference.
// Reference counted; the reference is fixed at construction, so any thread
// may read it.
class KOSQVX_EXPORT KOSQvxCioUrlUsageCtx : public KOSPlxSharable {
 public:
  explicit KOSQvxCioUrlUsageCtx(const KOSQvxResourceReference& iReference);
  ~KOSQvxCioUrlUsageCtx() override;

  const KOSQvxResourceReference& GetSDRefToOpen() const { return _reference; }

 private:
  KOSQvxResourceReference _reference;
};
