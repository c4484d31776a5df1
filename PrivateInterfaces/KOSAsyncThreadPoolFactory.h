#pragma once

class KOSIAsyncRequestsPlatformStrategy;

// The thread-pool platform (bit 16) with iWorkers workers; the caller owns
// it. Null while the library has no thread pool.
KOSIAsyncRequestsPlatformStrategy* KOSAsyncCreateThreadPoolPlatform(int iWorkers);
