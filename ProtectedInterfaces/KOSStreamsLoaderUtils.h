#pragma once

#include "HLMSysTrace.h"
#include "KOSIAsyncExecutor.h"
#include "KOSQvxExport.h"
#include "KOSVVSUrlAndStreamManager.h"

// Helpers of the streams loader that its neighbours share.
namespace KOSStreamsLoaderUtils {

// The trace handle of the channel "VVS" ("VVS_Verbose") when that channel is
// on, else null; made once per process and kept. Any thread.
KOSQVX_EXPORT HLMSysTrace* GetTrace();
KOSQVX_EXPORT HLMSysTrace* GetTraceVerbose();

// Where continuations of stream downloads run: the inline executor when the
// new cache engine is active and "QVS_STREAMS_DOWNLOAD_DEACTIVATE_FULL_MT"
// (read once, default false) is not set; iExecutor otherwise.
KOSQVX_EXPORT KOSPlxSR<KOSIAsyncExecutor> ChooseStreamsDownloadExecutor(const KOSPlxSR<KOSIAsyncExecutor>& iExecutor);

// Opens a connection on the cached URL iUrl through the file vault's cache
// utility; its result.
KOSQVX_EXPORT HRESULT OpenConnection(const KOSVVSUrl& iUrl, KOSVVSURLConnection& oConnection);

}  // namespace KOSStreamsLoaderUtils
