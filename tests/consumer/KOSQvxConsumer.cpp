// A host program of the installed library: every check goes through a table
// the process must hold once (key strings, component registry, task manager),
// so a program holding a second copy of the platform fails here.
// Usage: kosqvx_consumer <install prefix> <scratch directory>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSComponentRegistry.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSPlxFilePath.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxSR.h"
#include "KOSSysRTVWalker.h"
#include "tagdbEngine.h"

namespace {

// Number of failed checks so far. A failure is recorded and the run goes on, so one run can report
// several; main turns a nonzero count into exit code 1.
int gFailures = 0;

void Check(bool iOk, const std::string& iWhat)
{
  if (!iOk) {
    ++gFailures;
    std::fprintf(stderr, "FAILED: %s\n", iWhat.c_str());
  }
}

// Keys interned here, looked up in objects the library parsed.
void KeyStringsAndResources(const std::filesystem::path& iPrefix)
{
  KOSPlxJsonObject object;
  Check(SUCCEEDED(object.LoadFromChar(R"({"alpha": 1, "beta": "two", "gamma": {"delta": true}})")), "parse");
  int alpha = 0;
  Check(SUCCEEDED(object.GetInteger(KOSPlxKeyString("alpha"), alpha)) && alpha == 1, "key alpha");
  KOSUnicodeString beta;
  Check(SUCCEEDED(object.GetString(KOSPlxKeyString("beta"), beta)) && beta == KOSUnicodeString("two"), "key beta");
  KOSPlxJsonObject gamma;
  bool delta = false;
  Check(SUCCEEDED(object.GetJsonObject(KOSPlxKeyString("gamma"), gamma)) &&
            SUCCEEDED(gamma.GetBoolean(KOSPlxKeyString("delta"), delta)) && delta,
        "key gamma.delta");

  // The library's own resource, found beside the installed library.
  KOSSysRTVWalker walker({"resources", "json"}, "schema_validation.json");
  std::string path;
  Check(walker.Next(path), "installed resource found");
  // The failed check above is already counted, and without a path there is nothing to compare or
  // parse.
  if (path.empty()) return;
  std::error_code ec;
  // Both paths are made canonical so that symbolic links or dot segments in either spelling don't
  // make the same file look different.
  const auto found = std::filesystem::canonical(path, ec);
  const auto expected = std::filesystem::canonical(iPrefix / "share/KOSQVX/resources/json/schema_validation.json", ec);
  Check(found == expected, "resource under the prefix: " + path);
  KOSPlxJsonObject schema;
  Check(SUCCEEDED(schema.LoadFromFilePath(KOSPlxFilePath(path.c_str()))), "resource parsed");
  Check(schema.GetJsonType(KOSPlxKeyString("definitions")) == KOSPlxJsonType::eObject, "resource key definitions");
}

// A class the library registered at load, made by name here.
void Registry()
{
  void* raw = nullptr;
  Check(SUCCEEDED(KOSInstantiateComponent("KOSQvxIncidentCell", IID_KOSIQvxIncidentCell, &raw)) && raw != nullptr,
        "class created by name");
  // Check only records the failure, so the null pointer must be stopped here before it is used.
  if (raw == nullptr) return;
  auto* cell = static_cast<KOSIQvxIncidentCell*>(raw);
  cell->SetSource(KOSUnicodeString("consumer"));
  Check(cell->GetSource() == KOSUnicodeString("consumer"), "created object works");
  // Gives back the reference received from the creation call, since raw is held by no smart
  // reference.
  cell->Release();
}

// Writes a value with one engine object and reads it with a second one, so the value has to come
// from the file and not from the first object's memory.
void Store(const std::filesystem::path& iScratch)
{
  const std::string file = (iScratch / "consumer.tagdb").string();
  {
    // The inner scope destroys this engine before the second one opens the same file.
    Tagdb::tagdbEngineStrBlb db(32, 512);
    Check(db.open(KOSUnicodeString(file.c_str())) == Tagdb::Ok, "store open");
    Check(db.start(Tagdb::NoLock) == Tagdb::Ok, "store start");
    Check(db.set("key", "value") == Tagdb::Ok, "store set");
    Check(db.commit() == Tagdb::Ok, "store commit");
    db.close();
  }
  Tagdb::tagdbEngineStrBlb db(32, 512);
  const char* text = nullptr;
  // The calls run left to right and stop at the first failure, so get is reached only on an opened
  // and started store. The text is compared here, before abort and close end the transaction it
  // was read in.
  Check(db.open(KOSUnicodeString(file.c_str())) == Tagdb::Ok && db.start(Tagdb::NoLock) == Tagdb::Ok &&
            db.get("key", text) == Tagdb::Ok && text != nullptr && std::string(text) == "value",
        "store read back");
  // The second transaction only read, so there is nothing to commit.
  db.abort();
  db.close();
}

// Set by the task's function and read after the wait. A default-constructed id belongs to no
// thread, which marks work that never ran.
std::thread::id gWorker;

KOSAsyncBGTask_EndValue Work()
{
  gWorker = std::this_thread::get_id();
  return KOSAsyncBGTask_Success;
}

// Records how, where and how often the completion arrived, for BackgroundTask to check after its
// wait.
class Completion : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    status = iContext._TaskStatus;
    thread = std::this_thread::get_id();
    ++calls;
    return S_OK;
  }
  // Starts as an error, so a callback that never ran can't be taken for a success.
  KOSAsyncTaskStatus status = E_TASK_SYST_ERROR;
  std::thread::id thread;
  int calls = 0;
};

// One background task on the thread pool, completed on this (the main) thread.
void BackgroundTask()
{
  // Adopt takes over the reference that new created, so no separate Release is needed.
  auto callBack = KOSPlxSR<Completion>::Adopt(new Completion);
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &Work;
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  KOSUuid id;
  // Creation fills id, which is the handle the start call below uses to find the task.
  Check(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr) == S_OK,
        "task created");
  // Blocks until the task has ended, which is why the callback's fields and gWorker are read only
  // after it.
  Check(KOSAsyncTasksServices_NG().StartAsyncTaskAndWait(id) == S_OK, "task started and waited");
  Check(callBack->calls == 1 && callBack->status == S_TASK_OK, "task completed once with S_TASK_OK");
  Check(callBack->thread == std::this_thread::get_id(), "completion on the main thread");
  // The first comparison rules out work that never ran, the second rules out work done on the
  // calling thread.
  Check(gWorker != std::thread::id() && gWorker != std::this_thread::get_id(), "work ran on a worker");
}

}  // namespace

// Exit code 2 means wrong usage, 1 means at least one failed check and 0 means that all passed.
int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <install prefix> <scratch directory>\n", argv[0]);
    return 2;
  }
  KeyStringsAndResources(argv[1]);
  Registry();
  Store(argv[2]);
  BackgroundTask();
  if (gFailures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", gFailures);
    return 1;
  }
  std::printf("consumer: all checks passed\n");
  return 0;
}
