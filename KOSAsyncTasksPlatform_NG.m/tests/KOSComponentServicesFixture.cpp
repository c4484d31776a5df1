// Stands in for the PLM services library's component-services tools: every
// recorder call is appended to a journal that the test program reads.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>

#include "KOSIQvxComponentServices.h"

namespace {

std::mutex sMutex;
std::string sJournal;

void Note(const std::string& iEntry)
{
  std::lock_guard<std::mutex> lock(sMutex);
  sJournal += iEntry + ";";
}

class Recorder final : public KOSIQvxOperationRecorder {
 public:
  std::uint32_t AddRef() override { return ++_count; }
  std::uint32_t Release() override
  {
    const std::uint32_t left = --_count;
    if (left == 0) {
      Note("release");
      delete this;
    }
    return left;
  }
  void SetOperationFlags(std::uint64_t iFlags) override
  {
    char text[40];
    std::snprintf(text, sizeof text, "flags=0x%" PRIX64, iFlags);
    Note(text);
  }
  void SetOperationResult(HRESULT iResult) override
  {
    char text[40];
    std::snprintf(text, sizeof text, "result=0x%08X", static_cast<unsigned>(iResult));
    Note(text);
  }

 private:
  std::atomic<std::uint32_t> _count{1};
};

class Tools final : public KOSIQvxComponentServices {
 public:
  HRESULT GetServicesVersion(std::uint32_t& oVersion) override
  {
    oVersion = 1;
    return S_OK;
  }
  HRESULT CreateOperationRecorder(KOSIQvxOperationRecorder*& oRecorder) override
  {
    Note("create");
    oRecorder = new Recorder;
    return S_OK;
  }
};

Tools sTools;

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetQvxComponentServicesBuilderTools(
    KOSIQvxComponentServices** oTools)
{
  *oTools = &sTools;
}

// The recorder calls so far, each followed by ";"; valid until the next call.
// No thread_local here: a module opened at run time would get its TLS block
// from malloc, and the leak checker of our sanitizer builds misreads such a
// block when it starts 16 bytes into a page, crashing at exit.
extern "C" __attribute__((visibility("default"))) const char* KOSTestRecorderJournal()
{
  static std::string copy;
  std::lock_guard<std::mutex> lock(sMutex);
  copy = sJournal;
  return copy.c_str();
}
