#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KOSHResult.h"

// The transfer layer of the vaults that a server keeps (a site whose
// "FVS.VaultURL" names a base URL): requests over libcurl with the platform
// HTTP client's set-up (time-outs, TLS verification, http and https only),
// many at once on one multi handle. Any thread; calls do not share state
// except a pool of idle multi handles (their connection caches).
namespace KOSVVSHttpStore {

// Whether iBase can be a store's base: an http or https URL the platform
// client accepts, without query or fragment.
bool IsBase(const std::string& iBase);

// The server URL of the stream whose path components (already checked
// plain) are iComponents: the base without its trailing "/", then "/" and
// each component percent-encoded (all but letters, digits and "-._~"), so
// no component adds a separator, a query or a dot segment.
std::string ServerUrl(const std::string& iBase, const std::vector<std::string>& iComponents);

// iUrl as a user may see it: any user information before the host hidden.
std::string Shown(const std::string& iUrl);

// How many requests one call runs at once: "KOS_VVS_HTTP_PARALLEL" (read
// once, 1 to 256), else 16.
int Parallelism();

// One request and what came of it. A GET writes the body of a 200 answer to
// fd (at most limit bytes kept, the rest read and dropped); a HEAD gives the
// size its answer announces.
struct Request {
  std::string url;
  bool head = false;
  int fd = -1;
  std::int64_t limit = INT64_MAX;
  // Results.
  HRESULT result = E_FAIL;
  std::uint64_t bytes = 0;  // body bytes written (GET), announced size (HEAD)
  std::string error;        // why it failed, for the user; empty on success
};

// Runs the requests, Parallelism() at a time; each gets its own result.
// S_OK on a 200 answer with a complete body; 404 or 410 give the code for
// ENOENT, 401 or 403 E_ACCESSDENIED, other statuses 0x80190000 | status;
// transport failures the platform client's codes (time-out, TLS failure,
// connection closed mid-body, ...).
void RunAll(std::vector<Request*>& ioRequests);

}  // namespace KOSVVSHttpStore
