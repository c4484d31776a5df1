// Probe program of the asynchronous trace and request tests: runs the
// commands of its arguments in order, in a process whose environment the test
// chose, and prints results on the standard output.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncEnv.h"
#include "KOSAsyncTrace.h"
#include "KOSAsyncTraceBuffer.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"

namespace {

// Cuts at no more than three colons, so a command gives one to four fields: "line:ASYNC:3:a:b"
// becomes "line", "ASYNC", "3" and "a:b". Text without a colon, even an empty one, comes back as a
// single field, which is why main can read f[0] unchecked.
std::vector<std::string> Fields(const std::string& iCommand)
{
  std::vector<std::string> out;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {  // the last field keeps its colons
    const std::size_t colon = iCommand.find(':', start);
    if (colon == std::string::npos) break;
    out.push_back(iCommand.substr(start, colon - start));
    start = colon + 1;
  }
  out.push_back(iCommand.substr(start));
  return out;
}

void Line(const std::string& iChannel, int iPriority, const std::string& iText, unsigned char iFlag = 1)
{
  KOSAsync::Trace trace(iChannel.c_str(), iFlag);
  trace.StartNewTrace(static_cast<KOSAsync::TracePriority>(iPriority)) << iText.c_str() << KOSAsync::EoT();
}

KOSAsyncBGTask_EndValue Ok() { return KOSAsyncBGTask_Success; }

}  // namespace

// A verb is accepted only with its exact field count, so "line:ASYNC:3", with three fields instead
// of four, ends in the last branch like an unknown verb. That branch returns 2 at once: the
// commands before it have taken effect, the ones after it are not run.
int main(int argc, char** argv)
{
  for (int a = 1; a < argc; ++a) {
    const std::string command = argv[a];
    const std::vector<std::string> f = Fields(command);
    const std::string& verb = f[0];
    if (verb == "line" && f.size() == 4) {
      // line:<channel>:<priority>:<text>
      Line(f[1], std::atoi(f[2].c_str()), f[3]);
    } else if (verb == "line0" && f.size() == 4) {
      Line(f[1], std::atoi(f[2].c_str()), f[3], 0);
    } else if (verb == "unopened" && f.size() == 2) {
      // unopened:<channel>: EoT without StartNewTrace, then a line on a
      // trace without a channel.
      KOSAsync::Trace trace(f[1].c_str());
      const KOSUnicodeString text = trace << "never" << KOSAsync::EoT(1);
      KOSAsync::Trace none(nullptr);
      const KOSUnicodeString other = none.StartNewTrace(KOSAsync::TraceError) << "nothing" << KOSAsync::EoT(1);
      std::printf("unopened=[%s] unnamed=[%s]\n", text.ConvertToUTF8().c_str(), other.ConvertToUTF8().c_str());
    } else if (verb == "eot" && f.size() == 3) {
      // eot:<channel>:<text>: prints what EoT returns.
      KOSAsync::Trace trace(f[1].c_str());
      const KOSUnicodeString text = trace.StartNewTrace(KOSAsync::TraceInfo) << f[2].c_str() << KOSAsync::EoT();
      std::printf("eot=[%s]\n", text.ConvertToUTF8().c_str());
    } else if (verb == "thread" && f.size() == 3) {
      // Capturing f by reference holds because the join comes before this iteration's fields go
      // away.
      std::thread t([&] { Line(f[1], 3, f[2]); });
      t.join();
    } else if (verb == "threads" && f.size() == 3) {
      // threads:<channel>:<lines>: eight threads at once.
      const int lines = std::atoi(f[2].c_str());
      std::vector<std::thread> threads;
      // The index is captured by copy since the loop goes on changing it while threads start. The
      // channel field and the line count are captured by reference and stay alive until the joins
      // below.
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
          KOSAsync::Trace trace(f[1].c_str());
          // The filler length differs per thread, 40 characters for thread 0 up to 131 for thread
          // 7, so a line can be checked against the thread number it carries.
          for (int i = 0; i < lines; ++i)
            trace.StartNewTrace(KOSAsync::TraceInfo) << "w" << t << " n" << i << " " << std::string(40 + t * 13, 'a').c_str()
                                                     << " end" << KOSAsync::EoT();
        });
      for (auto& t : threads) t.join();
    } else if (verb == "big" && f.size() == 3) {
      // big:<channel>:<bytes>
      Line(f[1], 3, std::string(std::atoi(f[2].c_str()), 'x'));
      std::printf("capacity=%zu\n", KOSAsyncTraceBuffer::Get().Capacity());
    } else if (verb == "surrogate" && f.size() == 2) {
      // The escape ends at D800 because z is no hexadecimal digit. The text is then a lone high
      // surrogate between two letters, which is not well-formed UTF-16.
      KOSAsync::Trace trace(f[1].c_str());
      trace.StartNewTrace(KOSAsync::TraceInfo) << KOSUnicodeString(std::u16string(u"a\xD800z")) << KOSAsync::EoT();
    } else if (verb == "mark" && f.size() == 2) {
      // Straight to the standard error stream, to show what was written before.
      const std::string text = f[1] + "\n";
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    } else if (verb == "flush") {
      KOSAsync::Trace::Flush();
    } else if (verb == "fatal") {
      // A string literal has a non-null address, so its negation is false and the check gets a
      // failing condition.
      KOS_FATAL_CHECK(!"probe");
    } else if (verb == "env") {
      const KOSAsyncEnv& env = KOSAsyncEnv::env();
      std::printf("full=%d sync=%d third=%d\n", env._FullAsyncUQT, env._AsyncSync, env._Reserved);
    } else if (verb == "putenv" && f.size() == 2) {
      // The assignment must hold no colon: "putenv:A=b:c" splits into three fields and is refused
      // as unknown.
      KOSPutEnv(f[1].c_str());
    } else if (verb == "workers") {
      std::printf("workers=%d\n", KOSAsyncBackgroundRequest::GetWorkerCountSetting());
    } else if (verb == "requests") {
      // Three background requests run synchronously; the third's trace form.
      KOSAsyncBackgroundRequest::Params params;
      params.StaticRun = &Ok;
      KOSAsync::Msg msg;
      std::vector<KOSAsyncBackgroundRequest*> requests;
      for (int i = 0; i < 3; ++i) {
        auto* request = new KOSAsyncBackgroundRequest(params);
        // This reference keeps the request alive in the vector until the message below has used
        // the first and the third; the closing loop gives it back.
        request->AddRef();
        // Read before the move to RUNNING, so the number is still -1 for all three. The first
        // request is read again after the loop, when it has become 1.
        msg << request->GetRequestExecutionNumber() << " ";
        request->SetRequestStatus(KOSAsyncRequest::RUNNING);
        request->RunSync(nullptr);
        requests.push_back(request);
      }
      msg << requests[0]->GetRequestExecutionNumber() << " " << requests[2];
      std::printf("%s\n", KOSUnicodeString(msg).ConvertToUTF8().c_str());
      for (auto* r : requests) r->Release();
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
  }
  return 0;
}
