#pragma once

// The library's own settings; its functions are found by name at run time
// ("GetAsyncStreamDownloaderImpl", "InitializeNetworkParametersSettings").

#define KOSASF_EXPORT __attribute__((visibility("default")))

namespace KOSAsyncStreamFoundation {

// Copies that run at once in the process, all downloaders together.
constexpr int kParallelism = 8;

// Test controls, read at each call. The downloader of the protocol this names
// is null.
constexpr const char* kNullDownloaderVariable = "KOS_TEST_NULL_DOWNLOADER";
// A copy whose sources hold this URL text fails as a whole (E_FAIL), copying
// nothing.
constexpr const char* kFailPacketVariable = "KOS_TEST_FAIL_PACKET_OF";

}  // namespace KOSAsyncStreamFoundation
