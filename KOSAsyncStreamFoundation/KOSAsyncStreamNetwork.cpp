// What the caching business logic asks of the library at its start-up. The
// network parameters need no setting up here; the calls are counted for the
// tests (KOSTestNetworkParametersCalls).
#include <atomic>

#include "KOSAsyncStreamFoundation.h"

namespace {
std::atomic<int> gCalls{0};
}

extern "C" KOSASF_EXPORT void InitializeNetworkParametersSettings() { ++gCalls; }

extern "C" KOSASF_EXPORT int KOSTestNetworkParametersCalls() { return gCalls.load(); }
