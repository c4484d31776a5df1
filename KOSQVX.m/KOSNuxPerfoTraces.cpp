/*
 * Brackets a timed stretch of work with "Begin" and "End" records in the session log. Stop
 * measures from the timer that Start set, so the caller keeps it in between. With tracing off,
 * both return S_OK and leave their arguments alone.
 */
#include "KOSNuxPerfoTraces.h"

#include <string>

#include "KOSQvxSessionRecordServices.h"
#include "KOSQvxVariables.h"
#include "KOSSysTime.h"

HRESULT KOSNuxPerfoTraces::Start(int iNumber, const KOSUnicodeString& iName, unsigned int& ioTimer,
                                 KOSUnicodeString& oKey)
{
  if (!KOSQvxVariables::ActivatePerfoTrace()) return S_OK;
  // Name and number are joined without a separator: "Load" and 3 give "Load3".
  oKey = iName + KOSUnicodeString(std::to_string(iNumber));
  ioTimer = KOSResetTimes(ioTimer);
  KOSQvxSessionRecordServices::AddLogInfos("Perfo", "Begin", {"Method", oKey});
  return S_OK;
}

HRESULT KOSNuxPerfoTraces::Stop(unsigned int& ioTimer, const KOSUnicodeString& iName,
                                const KOSListValKOSUnicodeString& iExtra)
{
  if (!KOSQvxVariables::ActivatePerfoTrace()) return S_OK;
  long cpu = 0;
  long elapsed = 0;
  KOSGetTimes(ioTimer, cpu, elapsed);
  KOSListValKOSUnicodeString values{"Method", iName, "elaps", KOSUnicodeString(std::to_string(elapsed)), "cpu",
                                    KOSUnicodeString(std::to_string(cpu))};
  values.Append(iExtra);
  KOSQvxSessionRecordServices::AddLogInfos("Perfo", "End", values);
  return S_OK;
}
