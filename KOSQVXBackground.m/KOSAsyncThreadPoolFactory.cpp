/*
 * Gives a null platform, whatever number of workers is asked for.
 */
#include "KOSAsyncThreadPoolFactory.h"

KOSIAsyncRequestsPlatformStrategy* KOSAsyncCreateThreadPoolPlatform(int) { return nullptr; }
