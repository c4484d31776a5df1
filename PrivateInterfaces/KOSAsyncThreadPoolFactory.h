#pragma once

class KOSIAsyncRequestsPlatformStrategy;

// The thread-pool platform (bit 16) with iWorkers workers; the caller owns
// it.
KOSIAsyncRequestsPlatformStrategy* KOSAsyncCreateThreadPoolPlatform(int iWorkers);
