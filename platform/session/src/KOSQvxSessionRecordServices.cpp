#include "KOSQvxSessionRecordServices.h"

#include "KOSQvxAsserts.h"

void KOSQvxSessionRecordServices::AddLogInfos(const KOSUnicodeString&, const KOSUnicodeString&,
                                              const KOSListValKOSUnicodeString&)
{
  // No session recorder exists in this process.
  __QvxAssertionFailed(__FILE__, __LINE__);
}
