#pragma once

#include "KOSAsyncStreamLoadingCtx.h"
#include "KOSPlxList.h"

// One download packet of the streams loader: the loading contexts it takes
// and their total size in bytes (the packet cutter adds its downloader).
struct KOSStreamsDownloadPacket {
  KOSPlxList<KOSAsyncStreamLoadingCtx> contexts;
  long long totalSize = 0;
};
