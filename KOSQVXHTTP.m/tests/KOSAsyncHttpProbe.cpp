// Runs one HTTP step in a process of its own (switches are read once):
//   (no argument)   prints "platform=<bit> max=<clients>";
//   "chunks <path>" writes "abc", then an empty chunk, into <path> with the
//                   receive object's chunk writer.
#include <cstdio>
#include <cstring>

#include "KOSAsyncHttpRecords.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSHttpPlatformBehavior.h"

int main(int argc, char** argv)
{
  if (argc == 3 && std::strcmp(argv[1], "chunks") == 0) {
    int fd = KOSAsyncHttpRecords::OpenFile(argv[2]);
    if (fd < 0) return 2;
    const auto start = KOSAsyncHttpRecords::Clock::now();
    KOSAsyncHttpRecords::WriteChunk(fd, "abc", 3, 200, start);
    KOSAsyncHttpRecords::WriteChunk(fd, nullptr, 0, 200, start);
    KOSAsyncHttpRecords::CloseFile(fd);
    return 0;
  }
  KOSAsyncHttpRequest::Params params;
  params._Args._Url = KOSUnicodeString("http://127.0.0.1/x");
  KOSPlxSR<KOSAsyncHttpRequest> request(new KOSAsyncHttpRequest(params));
  std::printf("platform=%d max=%d\n", static_cast<int>(request->GetWorkablePlatform()),
              KOSHttpPlatformBehavior::httpBehavior().GetMaxAsyncClients());
  return 0;
}
