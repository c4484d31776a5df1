#include "KOSIQvxTraceWriter.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSIAsyncBGTask.h"
#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSR.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXToolboxEnv.h"

namespace {

// What one write puts in one file: the values of each kind in order of
// arrival, and the kind of every value in the order they are written.
struct TraceBatch {
  enum Kind : std::int32_t { KeyString = 1, String = 2, Variant = 3 };

  KOSUnicodeString path;
  std::vector<KOSPlxKeyString> keyStrings;
  std::vector<KOSUnicodeString> strings;
  std::vector<KOSPlxAny> variants;
  std::vector<std::int32_t> kinds;
  std::uint64_t number = 0;  // order of the write that queued it
};

void WriteBatch(const TraceBatch& iBatch)
{
  KOSPlxTextStream stream;
  if (KOSQVXToolboxEnv::s().GetConsistentDoubleFlag() != 0) stream.ActivateConsistentDoubleStream(false);
  if (FAILED(stream.Open(iBatch.path.ConvertToUTF8().c_str(), 0))) return;
  std::size_t next[4] = {0, 0, 0, 0};
  for (const std::int32_t kind : iBatch.kinds) {
    switch (kind) {
      case TraceBatch::KeyString:
        stream << iBatch.keyStrings[next[kind]++];
        break;
      case TraceBatch::String:
        stream << iBatch.strings[next[kind]++];
        break;
      case TraceBatch::Variant:
        stream << iBatch.variants[next[kind]++];
        break;
    }
  }
  stream.Close();
}

}  // namespace

// The real writer: collects on the caller's thread, and, as the task of
// every background request it starts, writes on a worker. Each started
// write queues its batch; each run writes the oldest batch under the write
// mutex, so batches reach the file in the order they were started whichever
// worker runs first.
class KOSQvxTraceWriterImpl : public KOSIAsyncBGTask {
 public:
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    std::lock_guard<std::mutex> writing(_writeMutex);
    TraceBatch batch;
    {
      std::lock_guard<std::mutex> lock(_queueMutex);
      if (_queue.empty()) return KOSAsyncBGTask_Success;
      batch = std::move(_queue.front());
      _queue.pop_front();
    }
    WriteBatch(batch);
    return KOSAsyncBGTask_Success;
  }

  // Caller's thread only.
  TraceBatch collected;

  // Queues the collected values as the next write and empties them; the
  // batch's number.
  std::uint64_t Queue()
  {
    TraceBatch batch;
    batch.path = collected.path;
    std::swap(batch.keyStrings, collected.keyStrings);
    std::swap(batch.strings, collected.strings);
    std::swap(batch.variants, collected.variants);
    std::swap(batch.kinds, collected.kinds);
    std::lock_guard<std::mutex> lock(_queueMutex);
    batch.number = ++_queued;
    _queue.push_back(std::move(batch));
    return _queued;
  }
  // Drops the batch of a write that could not be started, unless a run took
  // it already. It is the newest: the older ones wait for the older runs.
  void Unqueue(std::uint64_t iNumber)
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (!_queue.empty() && _queue.back().number == iNumber) _queue.pop_back();
  }

 private:
  std::mutex _writeMutex;  // held while a batch is written
  std::mutex _queueMutex;  // guards _queue and _queued
  std::deque<TraceBatch> _queue;
  std::uint64_t _queued = 0;
};

KOSIQvxTraceWriter::KOSIQvxTraceWriter() : _writer(new KOSQvxTraceWriterImpl)
{
  _writer->AddRef();
}

KOSIQvxTraceWriter::~KOSIQvxTraceWriter()
{
  _writer->Release();
}

KOSIQvxTraceWriter& KOSIQvxTraceWriter::operator<<(const KOSPlxKeyString& iKey)
{
  _writer->collected.keyStrings.push_back(iKey);
  _writer->collected.kinds.push_back(TraceBatch::KeyString);
  return *this;
}

KOSIQvxTraceWriter& KOSIQvxTraceWriter::operator<<(const KOSUnicodeString& iText)
{
  _writer->collected.strings.push_back(iText);
  _writer->collected.kinds.push_back(TraceBatch::String);
  return *this;
}

KOSIQvxTraceWriter& KOSIQvxTraceWriter::operator<<(const KOSPlxAny& iValue)
{
  _writer->collected.variants.push_back(iValue);
  _writer->collected.kinds.push_back(TraceBatch::Variant);
  return *this;
}

void KOSIQvxTraceWriter::SetFilePath(const KOSUnicodeString& iPath)
{
  _writer->collected.path = iPath;
}

HRESULT KOSIQvxTraceWriter::DoAsyncWrite()
{
  const std::uint64_t number = _writer->Queue();
  KOSAsyncBackgroundRequest::Params params;
  _writer->AddRef();  // the request's parameters own one
  params.Task = _writer;
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  auto* callBack = new KOSAsyncTaskCompletionCallBackBase_NG;
  KOSUuid id;
  HRESULT rc = KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr);
  callBack->Release();
  if (FAILED(rc)) {
    _writer->Unqueue(number);
    return rc;
  }
  KOSAsyncTasksServices_NG services;
  rc = services.StartAsyncTask(id);
  if (FAILED(rc)) {
    _writer->Unqueue(number);
    services.DeleteAsyncTask(id);
    return rc;
  }
  return S_OK;
}
