/*
 * Gives the streams loader its two trace channels, the executor its download handlers run on, and
 * a connection opener that hands over to the cache utilities.
 */
#include "KOSStreamsLoaderUtils.h"

#include "KOSAsyncLibrary.h"
#include "KOSEnv.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSVvsCacheUtil.h"

HLMSysTrace* KOSStreamsLoaderUtils::GetTrace()
{
  static HLMSysTrace* const trace = HLMSysTraceCreate__("VVS");
  return trace;
}

HLMSysTrace* KOSStreamsLoaderUtils::GetTraceVerbose()
{
  static HLMSysTrace* const trace = HLMSysTraceCreate__("VVS_Verbose");
  return trace;
}

KOSPlxSR<KOSIAsyncExecutor> KOSStreamsLoaderUtils::ChooseStreamsDownloadExecutor(
    const KOSPlxSR<KOSIAsyncExecutor>& iExecutor)
{
  // Being static, the setting is read once, at the first call: changing the variable later in the
  // process has no effect.
  static const bool deactivated = KOSPlxGetBoolEnvValue("QVS_STREAMS_DOWNLOAD_DEACTIVATE_FULL_MT", false);
  if (KOSQvxPowerIOEnv::IsNewPowerIOActive() && !deactivated) return KOSAsyncLibrary::GetInlineExecutor();
  return iExecutor;
}

HRESULT KOSStreamsLoaderUtils::OpenConnection(const KOSVVSUrl& iUrl, KOSVVSURLConnection& oConnection)
{
  return KOSVvsCacheUtil::OpenConnection(iUrl, oConnection);
}
