/*
 * Sends one asynchronous HTTP request per Launch call and hands back a future for its answer.
 * Launch waits for a limiter slot, then schedules Send, which sets up a client step by step,
 * attaches a receiver that carries the promise, and gives the client to that receiver once the
 * request is out. A step that fails on the way settles the promise at once. ScheduleReconnection
 * runs Send again with the same promise, so the relaunch stays within the slot of the first
 * attempt. The time of the last reconnection is shared by the whole process.
 */
#include "KOSAsyncHTTPTask.h"

#include <chrono>

#include "KOSAsyncConcurrentLimiter.h"
#include "KOSAsyncHLMSysHTTPCommunicationHelpers.h"
#include "KOSAsyncHttpRecords.h"
#include "KOSAsyncLibrary.h"
#include "KOSAsyncTrace.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSHTTPAsyncObject.h"
#include "KOSHttpPlatformBehavior.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSStreamsLoaderUtils.h"

namespace {

using Result = KOSAsyncResult<KOSAsyncHTTPResult, HRESULT>;
namespace Helpers = KOSAsyncHLMSysHTTPCommunicationHelpers;

constexpr const char* kFreeSlot = "Free slot for HTTP tasks limiter";
// Sixty seconds in nanoseconds, the unit of NowNs.
constexpr std::int64_t kReconnectionGapNs = 60'000'000'000;
constexpr std::int64_t kNever = -1;

// Steady-clock nanoseconds of the last reconnection; kNever before the first.
std::atomic<std::int64_t> gLastReconnection{kNever};

// Steady rather than wall-clock time, so that setting the system clock neither shortens nor
// stretches the gap between reconnections.
std::int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Log(const std::string& iText) { KOSPlx::LogError(1, __FILE__, __LINE__, "KOSAsyncHTTPTask", iText.c_str()); }

// The trace directory made private (0700), or empty when there is none or it
// cannot be made so; its files are 0600.
std::string TraceDirectory(const KOSAsyncHTTPParams& iParams)
{
  if (!iParams.traceDirectory || iParams.traceDirectory->IsEmpty()) return std::string();
  std::string dir = iParams.traceDirectory->ConvertToUTF8();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // With "/tmp/a/b//" the loop leaves "/tmp/a/b"; the last slash is then at 6 and the parent
  // "/tmp/a" is made first. A slash at 0, as in "/b", means that the parent is the root and needs
  // no making.
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && FAILED(KOSMakeDirectoryTree(dir.substr(0, slash))))
    return std::string();
  // A failure here only turns tracing off: the request goes on, and the empty string keeps its
  // trace files from being opened.
  return SUCCEEDED(KOSMakePrivateDirectory(dir)) ? dir : std::string();
}

// The request copy: every line goes through the masking of the exchange
// records, so no credential reaches the disk.
class RequestTrace {
 public:
  // An empty directory leaves _fd at -1, which makes Write do nothing, so callers can write
  // without asking whether tracing is on.
  explicit RequestTrace(const std::string& iDir)
  {
    if (!iDir.empty()) _fd = KOSAsyncHttpRecords::OpenFile(iDir + "/RequestLineAndHeaders.txt");
  }
  ~RequestTrace() { KOSAsyncHttpRecords::CloseFile(_fd); }
  bool IsOpen() const { return _fd >= 0; }
  void Write(const std::string& iText)
  {
    if (_fd >= 0) KOSAsyncHttpRecords::Write(_fd, iText);
  }

 private:
  int _fd = -1;
};

}  // namespace

// Every Launch in the process shares this limiter, built with 4. The local static is initialised
// once even when several threads arrive together.
KOSAsyncConcurrentLimiter& KOSAsyncHTTPTask::GetLimiter()
{
  // Never destroyed: tasks may settle while the process ends.
  static KOSAsyncConcurrentLimiter* limiter = new KOSAsyncConcurrentLimiter(4);
  return *limiter;
}

// After this the next timeout reconnects, however recent the last reconnection was.
void KOSAsyncHTTPTask::ForgetLastReconnection() { gLastReconnection.store(kNever); }

KOSAsyncHTTPTask::Future KOSAsyncHTTPTask::Launch(KOSAsyncHTTPParams&& iParams)
{
  KOSPlxPerfProbe probe("KOSAsyncHTTPTask::Launch");
  KOS_FATAL_CHECK(iParams.mainThreadExecutor);
  KOSAsyncConcurrentLimiter& limiter = GetLimiter();

  KOSAsyncPromise<KOSAsyncHTTPResult, HRESULT> promise("None");
  const KOSPlxSR<KOSIAsyncExecutor> inlineExecutor = KOSAsyncLibrary::GetInlineExecutor();
  // One of the two handlers gives the slot back: a value goes through Then and passes OnError by,
  // an error skips Then and lands in OnError. They are attached before the request is queued, so
  // even an immediate end frees its slot.
  Future out = promise.GetFuture()
                   .Then(kFreeSlot, inlineExecutor,
                         [](KOSAsyncHTTPResult&& iResult) {
                           GetLimiter().ReleaseSlot();
                           return Result::Value(std::move(iResult));
                         })
                   .OnError(kFreeSlot, inlineExecutor, [](HRESULT&&) {
                     GetLimiter().ReleaseSlot();
                     // Callers get E_FAIL whatever the original error was.
                     return Result::Error(E_FAIL);
                   });

  auto shared = std::make_shared<SharedHTTPPromiseWrapper>(promise);
  // Launch may return long before a slot is free, so the parameters move into shared storage that
  // the callbacks keep alive. iParams must not be read after this.
  auto params = std::make_shared<const KOSAsyncHTTPParams>(std::move(iParams));
  limiter.ExecuteAsSoonAsPossible([shared, params] {
    KOSAsyncLibrary::Schedule(KOSStreamsLoaderUtils::ChooseStreamsDownloadExecutor(params->mainThreadExecutor),
                              "Internal launch of HTTP Task", 2,
                              [shared, params] { KOSAsyncHTTPTaskInternal::Send(*params, shared, true); });
  });
  return out;
}

// Each step runs only while failure is empty, so the first failing step skips the rest and its
// text is the one logged. iReconnectionAllowed goes to the receiver: true from Launch, false from
// a relaunch.
void KOSAsyncHTTPTaskInternal::Send(const KOSAsyncHTTPParams& iParams, const KOSSharedHTTPPromise& iPromise,
                                    bool iReconnectionAllowed)
{
  KOSPlxPerfProbe probe("KOSAsyncHTTPTask::_Launch");
  auto client = std::make_unique<HLMSysHTTPCommunication>(HLMSysHTTPCommunication::Async);
  // A relaunch uses the same parser again, so what the first attempt left in it has to go before
  // new data arrives.
  if (iParams.parser) iParams.parser->ResetContext();
  const std::string dir = TraceDirectory(iParams);
  RequestTrace trace(dir);
  const KOSUnicodeString method = Helpers::MethodName(iParams.method);
  trace.Write(method.ConvertToUTF8() + " URL " + KOSAsyncTraceableUrl(iParams.url).ConvertToUTF8() + "\n");

  std::string failure;
  // SetUrl, SetMethod and BeginRequest must give exactly S_OK; another success code such as
  // S_FALSE stops the request too. The later steps stop only on FAILED.
  HRESULT hr = client->SetUrl(iParams.url);
  if (hr != S_OK) failure = "HLMSysHTTPCommunication::SetUrl failed with URL=" +
                            KOSAsyncTraceableUrl(iParams.url).ConvertToUTF8() + " Aborting HTTP Request.";
  if (failure.empty() && (hr = client->SetMethod(method)) != S_OK)
    failure = "HLMSysHTTPCommunication::SetMethod failed using method=" + method.ConvertToUTF8() +
              " Aborting HTTP Request.";
  if (failure.empty() && (hr = client->BeginRequest()) != S_OK)
    failure = "HLMSysHTTPCommunication::BeginRequest failed. Aborting HTTP Request.";
  if (failure.empty() && iParams.clientOption) {
    const std::uint32_t one = 1;
    client->SetOptions(HLMSysHTTPCommunication::kOptionKept, &one, sizeof(one));
  }
  if (failure.empty()) {
    const KOSHttpPlatformBehavior& behavior = KOSHttpPlatformBehavior::httpBehavior();
    const bool noUpload = behavior.IsDoNotCompressUpload();
    const bool noDownload = behavior.IsDoNotCompressDownload();
    // When the behaviour forbids the call that applies, neither is made: compression asked for
    // with noUpload set does not fall back to the accept option of the other branch.
    if (iParams.compression && !noUpload) {
      if (FAILED(hr = client->SetSIDLMode(true)))
        failure = "HLMSysHTTPCommunication::SetSIDLMode to true failed. Aborting HTTP Request.";
    } else if (!iParams.compression && !noDownload) {
      const std::uint32_t one = 1;
      if (FAILED(hr = client->SetOptions(HLMSysHTTPCommunication::kOptionAcceptCompressed, &one, sizeof(one))))
        failure = "HLMSysHTTPCommunication::SetOptions failed";
    }
  }
  if (failure.empty()) {
    // A multipart request sends its content-type line alone; the caller's header lines are then
    // left out.
    std::vector<KOSUnicodeString> lines;
    if (!iParams.multipartEntries.empty())
      lines.push_back(KOSUnicodeString("Content-Type: multipart/form-data; boundary=" + Helpers::Boundary()));
    else
      lines = iParams.headerLines;
    // Lines come without a line end, which is added for the client. The trace gets the masked
    // line, and only after the client took it.
    for (const KOSUnicodeString& line : lines) {
      if (FAILED(hr = client->AddRequestHeaders(line + KOSUnicodeString("\r\n"), Helpers::kHeaderFlag))) {
        failure = "HLMSysHTTPCommunication::AddRequestHeaders failed";
        break;
      }
      trace.Write(KOSAsyncHttpRecords::MaskHeaderLine(line.ConvertToUTF8(), false) + "\n");
    }
  }
  if (failure.empty() && trace.IsOpen() && iParams.parser) {
    KOSPlxTextStream prototypes;
    prototypes.StartMemory();
    iParams.parser->DumpPrototypes(prototypes, 1);
    trace.Write(prototypes.ToString().ConvertToUTF8());
  }

  KOSHTTPAsyncObject* receiver = nullptr;
  if (failure.empty()) {
    // The steps above may fail before this point and leave receiver null, hence the test before
    // its Release below.
    receiver = new KOSHTTPAsyncObject(iPromise, iParams, iReconnectionAllowed, dir.empty() ? dir : dir + "/Answer.txt");
    if (FAILED(hr = client->SetAsyncObject(receiver))) failure = "HLMSysHTTPCommunication::SetAsyncObject failed...";
  }
  if (failure.empty() && !iParams.body.IsEmpty()) {
    const std::string body = iParams.body.ConvertToUTF8();
    // A body that had text but converts to nothing is an error; otherwise the request would go out
    // without the data the caller gave.
    if (body.empty()) {
      hr = E_FAIL;
      failure = "KOSQVXStringHelper::ConvertToUTF8 returned a null body";
    } else {
      if (!dir.empty()) {
        int fd = KOSAsyncHttpRecords::OpenFile(dir + "/RequestBody.txt");
        KOSAsyncHttpRecords::Write(fd, KOSAsyncHttpRecords::MaskFormBody(body));
        KOSAsyncHttpRecords::CloseFile(fd);
      }
      if (FAILED(hr = client->Write(body.data(), static_cast<std::uint32_t>(body.size()))))
        failure = "HLMSysHTTPCommunication::Write failed to write body with length=" + std::to_string(body.size());
    }
  }
  if (failure.empty()) {
    // The answer may begin to arrive before EndRequest returns, so the receiver must know the
    // client beforehand, by plain pointer. Ownership moves only on success; after a failure the
    // client is still held here and is destroyed below.
    receiver->Watch(client.get());
    if (FAILED(hr = client->EndRequest()))
      failure = "HLMSysHTTPCommunication::EndRequest failed...";
    else
      receiver->Own(std::move(client));
  }
  if (receiver) receiver->Release();  // the client holds its own reference
  if (!failure.empty()) {
    Log(failure);
    // Failing the promise also frees the limiter slot, through the OnError handler of Launch.
    iPromise->Fail();
  }
  // A client still held here never started its network thread.
  client.reset();
}

void KOSAsyncHTTPTaskInternal::ScheduleReconnection(const KOSAsyncHTTPParams& iParams,
                                                    const KOSSharedHTTPPromise& iPromise)
{
  // The block runs later, when the caller's parameters may be gone, so it works on a copy.
  auto params = std::make_shared<const KOSAsyncHTTPParams>(iParams);
  KOSSharedHTTPPromise promise = iPromise;
  KOSAsyncLibrary::Schedule(iParams.mainThreadExecutor, "HTTP timeout reconnection and request relaunching", 0,
                            [params, promise] {
                              HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace();
                              const std::int64_t last = gLastReconnection.load();
                              const std::int64_t now = NowNs();
                              // With a last reconnection at 10 s, a timeout handled at 40 s is 30
                              // s later and only relaunches; one at 70 s reaches the 60 s gap and
                              // reconnects.
                              if (last == kNever || now - last >= kReconnectionGapNs) {
                                if (trace) trace->Info(__FILE__, __LINE__, "Reconnecting...");
                                if (!params->reconnector || FAILED(params->reconnector->Reconnect())) {
                                  Log("KOSIAsyncHTTPTimeoutReconnector::Reconnect failed...");
                                  // gLastReconnection stays as it was, so a failed attempt does
                                  // not hold back the reconnection of the next request.
                                  promise->Fail();
                                  return;
                                }
                                // The clock is read again because Reconnect takes time: the gap
                                // counts from its end.
                                gLastReconnection.store(NowNs());
                              } else if (trace) {
                                trace->Warning(__FILE__, __LINE__,
                                               "HTTP Reconnection is not needed, because a reconnection already "
                                               "happened less than one minute ago");
                              }
                              if (trace) trace->Info(__FILE__, __LINE__, "Relaunching request after trying to reconnect...");
                              // Both branches come here, since a recent reconnection made for
                              // another request serves this one as well.
                              Send(*params, promise, false);
                            });
}
