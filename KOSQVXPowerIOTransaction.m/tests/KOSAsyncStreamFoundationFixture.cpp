// Stands for the sibling library that the caching business logic asks for its
// network parameters at start-up; counts the calls.
#include <atomic>

namespace {
std::atomic<int> gCalls{0};
}

extern "C" __attribute__((visibility("default"))) void InitializeNetworkParametersSettings() { ++gCalls; }

extern "C" __attribute__((visibility("default"))) int KOSTestNetworkParametersCalls() { return gCalls.load(); }
