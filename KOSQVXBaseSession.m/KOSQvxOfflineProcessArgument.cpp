/*
 * Keeps the offline choice in the argument "offline": any value but "true" reads as not set, and a
 * failed lookup does too.
 */
#include "HLMSysTSArgs.h"
#include "KOSQvxOnlineOfflineSwitch.h"

HRESULT KOSQvxOnlineOfflineSwitch::IsOfflineProcessArgumentSet(bool& oSet)
{
  KOSUnicodeString value;
  oSet = HLMSysTSGetArg("offline", value) == S_OK && value == KOSUnicodeString("true");
  return S_OK;
}

HRESULT KOSQvxOnlineOfflineSwitch::SetOfflineProcessArgument(bool iSet)
{
  if (iSet) return HLMSysTSAddArg("offline", KOSUnicodeString("true"));
  HLMSysTSResetArg("offline");
  return S_OK;
}
