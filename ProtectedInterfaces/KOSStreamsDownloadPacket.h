#pragma once

#include "KOSAsyncStreamLoadingCtx.h"
#include "KOSIVVSMassiveCopyAsync.h"
#include "KOSPlxList.h"
#include "KOSPlxSR.h"

// One download packet of the streams loader: the loading contexts it takes,
// their total size in bytes (the sum of the known sizes) and the downloader
// of their store's protocol (null only in a test's own packets).
struct KOSStreamsDownloadPacket {
  KOSPlxList<KOSAsyncStreamLoadingCtx> contexts;
  long long totalSize = 0;
  KOSPlxSR<KOSIVVSMassiveCopyAsync> downloader;
};
