/*
 * Reads four boolean switches from the environment once, when env() is first called; that shared
 * instance does not see later changes to the variables.
 */
#include "KOSVVSEnv.h"

#include "KOSEnv.h"

KOSVVSEnv::KOSVVSEnv()
    : _debug(KOSPlxGetBoolEnvValue("KOS_VVS_DEBUG", false)),
      _capture(KOSPlxGetBoolEnvValue("KOS_VVS_NETRECORD_CAPTURE", false)),
      _broda(KOSPlxGetBoolEnvValue("KOS_VVS_BRODA", false)),
      _brodaAsync(KOSPlxGetBoolEnvValue("KOS_VVS_BRODA_ASYNC", false))
{
}

KOSVVSEnv& KOSVVSEnv::env()
{
  static KOSVVSEnv* instance = new KOSVVSEnv();  // never destroyed: read by exit callbacks too
  return *instance;
}
