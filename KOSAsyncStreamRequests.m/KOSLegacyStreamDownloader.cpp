#include "KOSLegacyStreamDownloader.h"

HRESULT KOSLegacyStreamDownloader::OpenConnectionsZOLTASide(const KOSIQvxCioNotifier*,
                                                            const KOSPlxList<KOSQvxCioUrlUsageCtx>&)
{
  return E_NOTIMPL;
}

HRESULT KOSLegacyStreamDownloader::FastOpenConnectionWithControl(const KOSPlxList<KOSQvxCioUrlUsageCtx>&,
                                                                 KOSIAsyncTaskCompletionCallBackBase*)
{
  return E_NOTIMPL;
}

HRESULT KOSLegacyStreamDownloader::FastOpenConnection(const KOSPlxList<KOSQvxCioUrlUsageCtx>&, KOSUuid*,
                                                      KOSIAsyncTaskCompletionCallBackBase*)
{
  return E_NOTIMPL;
}
