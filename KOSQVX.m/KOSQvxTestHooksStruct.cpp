/*
 * Hands out one static hooks object when the test environment is set up. Find answers null if a
 * condition fails, while the two getters report a fatal check.
 */
#include "KOSQvxTestHooksStruct.h"

#include "KOSEnv.h"
#include "KOSFatalCheck.h"

namespace {

KOSQvxTestHooksStruct sHooks;

// A variable set to an empty string counts as not set.
bool Set(const char* iValue) { return iValue && *iValue; }

}  // namespace

KOSQvxTestHooksStruct* KOSQvxTestHooksStruct::Find()
{
  return Set(plx_env().VKM_UQT_IN) && Set(plx_env().UQT_LOG_NAME) && KOSDevelopmentStage(0) ? &sHooks : nullptr;
}

KOSQvxTestHooksStruct& KOSQvxTestHooksStruct::Get()
{
  if (!Find())
    KOSFatalCheckFailed("plx_env().VKM_UQT_IN && plx_env().UQT_LOG_NAME && KOSDevelopmentStage()", __FILE__, __LINE__);
  return sHooks;
}

KOSQvxTestHooksStruct& KOSQvxTestHooksStruct::GetWithoutKOSDevelopmentStage()
{
  if (!(Set(plx_env().VKM_UQT_IN) && Set(plx_env().UQT_LOG_NAME)))
    KOSFatalCheckFailed("plx_env().VKM_UQT_IN && plx_env().UQT_LOG_NAME", __FILE__, __LINE__);
  return sHooks;
}
