// One run: 1,000 GETs of a 100 KB file from a local nginx, four at a time,
// through the HTTP clients pool (task platform), through HTTP tasks, and
// through libcurl multi directly.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncHTTPTask.h"
#include "KOSAsyncHttpRequest.h"
#include "KOSAsyncLibrary.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSTestNginx.h"

namespace {

// Three benchmarks download one file from a shared nginx that the first of them starts and the
// rest reuse. The pool and task routes submit all their requests up front and then pump until
// every completion is counted, with the parallelism set through environment variables before main.
// The libcurl route does its own limiting: it keeps at most kParallel transfers open and starts
// another as one ends. Failures are counted as completions too, so an error cannot keep a loop
// waiting, and the rates use wall-clock time.
constexpr int kRequests = 1000;
constexpr int kParallel = 4;
constexpr std::size_t kSize = 100 * 1024;

// Runs during static initialisation, so both variables are in the environment before any benchmark
// makes a request. The last argument 1 replaces a value inherited from the shell. The "4" is a
// separate literal from kParallel: change both together, or the routes run at different
// parallelism.
const bool gSwitches = [] {
  return setenv("VORNA_ASYNC_HTTP_CLIENTS_POOL", "1", 1) == 0 && setenv("QVX_HTTP_MAX", "4", 1) == 0;
}();

kostest::Nginx& Server()
{
  // Started on first use and never deleted, so no destructor runs at exit. Aborting on failure
  // stops the run before any timing is taken without a server.
  static kostest::Nginx* nginx = [] {
    auto* n = new kostest::Nginx;
    if (!n->Start() || !n->Serve("file.bin", std::string(kSize, 'k'))) std::abort();
    return n;
  }();
  return *nginx;
}

// The counts are plain ints without a lock, so OnTaskCompleted has to run on the thread that loops
// in BM_ClientsPool.
class Counter : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++done;
    if (iContext._TaskStatus != S_TASK_OK) ++failed;
    return S_OK;
  }
  int done = 0;
  int failed = 0;
};

void BM_ClientsPool(benchmark::State& state)
{
  const KOSUnicodeString url(Server().Url("/file.bin"));
  for (auto _ : state) {
    // A new counter for each iteration, so both counts start from 0.
    KOSPlxSR<Counter> counter(new Counter);
    KOSAsyncTasksServices_NG services;
    for (int i = 0; i < kRequests; ++i) {
      KOSAsyncHttpRequest::Params params;
      params._RequestType = KOSAsyncHttpRequest::GET;
      params._Args._Url = url;
      KOSPlxSR<KOSAsyncHttpRequest> request(new KOSAsyncHttpRequest(params));
      KOSUuid id;
      KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *counter, KOSUuid::Null(), nullptr);
      services.StartAsyncTask(id);
    }
    // Completions are awaited by calling Wait again and again; the loop ends on the count, not on
    // what Wait reports in read.
    while (counter->done < kRequests) {
      bool read = false;
      KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_HttpClientsPool, read);
    }
    if (counter->failed) state.SkipWithError("a request failed");
  }
  // The library multiplies this value by the iterations and divides by the time: 3 iterations in
  // 1.5 s give 3000 / 1.5 = 2000 req/s.
  state.counters["req/s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_HttpTask(benchmark::State& state)
{
  const KOSUnicodeString url(Server().Url("/file.bin"));
  for (auto _ : state) {
    std::mutex lock;
    std::condition_variable settled;
    int done = 0, failed = 0;
    for (int i = 0; i < kRequests; ++i) {
      KOSAsyncHTTPParams params;
      params.mainThreadExecutor = KOSAsyncLibrary::GetMainThreadExecutor();
      params.url = url;
      KOSAsyncHTTPTask::Launch(std::move(params))
          .OnResult("count", KOSAsyncLibrary::GetInlineExecutor(),
                    [&](KOSAsyncResult<KOSAsyncHTTPResult, HRESULT>&& iResult) {
                      // The callback captures the loop's locals by reference, so the iteration may
                      // not end before all kRequests callbacks have counted. Notifying under the
                      // lock keeps the waiter from seeing the last count, and destroying settled,
                      // before notify_all returns.
                      std::lock_guard<std::mutex> guard(lock);
                      ++done;
                      // IsError is tested first, so GetValue is reached only for a result without
                      // an error. The file is all 'k', one byte each in UTF-8, so the converted
                      // text must be exactly 102,400 bytes.
                      if (iResult.IsError() || iResult.GetValue().fullAnswer->ToUTF8String().view().size() != kSize)
                        ++failed;
                      settled.notify_all();
                    });
    }
    for (;;) {
      // Drains the waiting messages before the count is looked at. The 1 ms limit on the wait
      // below brings this thread back here even when no callback notifies.
      while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
      }
      std::unique_lock<std::mutex> guard(lock);
      if (done == kRequests) break;
      settled.wait_for(guard, std::chrono::milliseconds(1));
    }
    if (failed) state.SkipWithError("a task failed");
  }
  state.counters["req/s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
}

std::size_t Keep(char* iData, std::size_t iSize, std::size_t iCount, void* iOut)
{
  static_cast<std::string*>(iOut)->append(iData, iSize * iCount);
  // libcurl takes any other number than the bytes it passed as a write error and fails the
  // transfer.
  return iSize * iCount;
}

void BM_CurlMulti(benchmark::State& state)
{
  const std::string url = Server().Url("/file.bin");
  for (auto _ : state) {
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> easies(kParallel);
    // Sized once and never resized, because libcurl holds pointers to these strings while
    // transfers run.
    std::vector<std::string> bodies(kParallel);
    int started = 0, done = 0, failed = 0;
    auto start = [&](int slot) {
      CURL* easy = curl_easy_init();
      // A slot's buffer is reused, and leftover bytes would make the size check count the next
      // transfer as failed.
      bodies[slot].clear();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Keep);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bodies[slot]);
      // The slot number travels inside the pointer value, so a finished handle leads back to its
      // buffer.
      curl_easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
      easies[slot] = easy;
      curl_multi_add_handle(multi, easy);
      ++started;
    };
    for (int s = 0; s < kParallel; ++s) start(s);
    while (done < kRequests) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        const int slot = static_cast<int>(reinterpret_cast<intptr_t>(priv));
        if (msg->data.result != CURLE_OK || bodies[slot].size() != kSize) ++failed;
        curl_multi_remove_handle(multi, msg->easy_handle);
        curl_easy_cleanup(msg->easy_handle);
        ++done;
        // Refills the freed slot. Once 1,000 have started, the last transfers drain without
        // replacement.
        if (started < kRequests) start(slot);
      }
      if (done < kRequests) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_cleanup(multi);
    if (failed) state.SkipWithError("a transfer failed");
  }
  state.counters["req/s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
}

// Real time is used because much of the work is waiting or happens off this thread, which CPU time
// would miss.
BENCHMARK(BM_ClientsPool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HttpTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
