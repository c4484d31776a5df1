// Runs the cache interface over the recording engine in a process of its own.
// "script": every public operation, with results 0, 1, 2 and failures, and
// the interface's defaults; "integrity": CheckCacheIntegrity against an engine
// answering E_FAIL; "channels": which of the cache's own channels are on.
// Standard output: "pid=<n>", then one line per recorded virtual call.
#include <cstdio>
#include <cstring>

#include "HLMSysTrace.h"
#include "KOSPLMCacheUtils.h"
#include "KOSProcess.h"
#include "KOSTestPowerIOCache.h"

namespace {

KOSQvxResourceReference Ref(const char* iPath, int iStamp, const char* iLateType)
{
  return KOSQvxResourceReference(KOSVVSUrl("AW", "site", KOSUnicodeString(iPath)), iStamp,
                                 KOSUnicodeString(iLateType));
}

// Sets the engine's answers, then makes a call, over and over. Each setting lasts until it is
// changed, so moving a line can alter the recorded calls and the trace lines that the test
// compares with its golden file.
void Script(kostest::RecordingPowerIOCache& e)
{
  const KOSQvxResourceReference a = Ref("D1/a.bin", 5, "LT1");
  const KOSQvxResourceReference b = Ref("D1/b.bin", -1, "");
  const KOSVVSUrl cacheUrl("AW", "", KOSUnicodeString("D1/D2/name"));
  const KOSUuid u1("00112233-4455-6677-8899-aabbccddeeff");
  const KOSUuid u2("ffffffff-0000-0000-0000-000000000001");

  KOSVVSUrl url;
  unsigned char flag = 0;
  unsigned int kb = 0;
  std::int64_t bytes = 0;
  KOSUuid id(u2);
  std::uint64_t found = 0, download = 0, size = 0;
  int depth = 0;

  e.FindUrl(a, url, flag);
  e.sizeKB = 12;
  e.GetSizeOfStreamKByte(a, kb);
  // Switches to the interface's own default, which turns the 12 kilobytes set above into 12 * 1024
  // = 12288 bytes.
  e.useDefaults = true;
  e.GetSizeOfStreamByte(a, bytes, flag);  // the kilobytes in bytes
  e.useDefaults = false;
  e.result = S_FALSE;
  e.sizeBytes = 12345;
  e.GetSizeOfStreamByte(b, bytes, flag);
  // A success code other than S_OK and S_FALSE, to show that it is carried through as it is.
  e.result = 2;
  e.InjectUrlIntoCacheAndReindex(a, b, cacheUrl);
  e.result = E_FAIL;
  e.cacheUrl = cacheUrl;
  e.CreateUrlIntoCache(a, url, 2);
  e.result = S_OK;
  e.CreateUrlIntoCache(b, url, 0);
  // 2 and then 0 show that the answer is passed on as a number and not reduced to true or false.
  e.belongs = 2;
  e.isUrlBelongingToCache(a);
  e.belongs = 0;
  e.isUrlBelongingToCache(b);
  e.FlushCache(1);
  e.result = S_FALSE;
  e.RemoveAnEntryFromSession(a);
  e.result = KOSMakeHR(0x80070005u);
  e.TryToRemoveUrlFromCache(a, cacheUrl);
  e.result = S_OK;
  e.ReleaseUrlLSId(b, u1);
  e.result = S_FALSE;
  e.IsLSIdReserved(u1);
  e.result = S_OK;
  e.IsAValidLsId(u2);
  e.lockId = u1;
  e.GetLSId(id);
  e.ReleaseLSId(u1, 0);
  e.IsDLIdReserved(u1);
  e.lockId = u2;
  e.GetDLId(id);
  e.result = E_FAIL;
  e.ReleaseDLId(u2);
  e.result = S_OK;
  e.sizeFound = 1;
  e.sizeDownload = 2;
  // 2^40 does not fit in 32 bits, so a size narrowed on its way to the trace would show.
  e.sizeCache = 1ULL << 40;
  e.GetCacheStats(found, download, size);
  e.result = S_FALSE;
  e.Clean();
  e.result = S_OK;
  e.ClearWholeCache();
  e.InhibitCleaner(1);
  e.CheckCacheCoherency(0);
  e.CommitUrlEntryAndLock(a, cacheUrl, KOSPlxArray<KOSUuid>{u1, u2});
  e.result = 2;
  e.CommitUrlEntryAndLock(b, cacheUrl, KOSPlxArray<KOSUuid>());
  // With the defaults the depth counter goes to 1 on the call without a pointer, to 2 on the next
  // and back to 1 on EndTransaction.
  e.useDefaults = true;
  e.StartTransaction(nullptr);
  e.StartTransaction(&depth);
  e.EndTransaction(&depth);
  e.DuplicateIndexedUrlInCache(KOSPlxArray<KOSQvxResourceReference>{a, b}, KOSPlxArray<KOSQvxResourceReference>{b});
  e.FlushCacheTransaction();
  // Back to the scripted answer, because the default integrity check would only return E_NOTIMPL.
  e.useDefaults = false;
  e.result = 2;
  e.CheckCacheIntegrity(1);
  e.useDefaults = true;
  id = u1;
  e.OnPowerIOLockByteCreation(a, id);  // the default leaves the id as it was
  // The default deletion calls RemoveAnEntryFromSession and returns its result, so S_FALSE shows
  // in both lines.
  e.result = S_FALSE;
  e.OnPowerIOLockByteDeletion(b, u2);  // the default: a second line
}

}  // namespace

int main(int argc, char** argv)
{
  const char* command = argc > 1 ? argv[1] : "";
  // Printed before anything else, as the tests take the process id from the first line and the
  // result from the second.
  std::printf("pid=%d\n", KOSGetProcessId());
  if (std::strcmp(command, "channels") == 0) {
    HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace();
    HLMSysTrace* verbose = KOSPLMCacheUtils::GetTraceVerbose();
    // Each channel is fetched twice, and same=1 means that both fetches gave the same pointer; two
    // nulls count as the same.
    std::printf("PV2=%s PV2_Verbose=%s same=%d\n", trace ? trace->GetChannel().c_str() : "null",
                verbose ? verbose->GetChannel().c_str() : "null",
                trace == KOSPLMCacheUtils::GetTrace() && verbose == KOSPLMCacheUtils::GetTraceVerbose());
    return 0;
  }
  {
    kostest::RecordingPowerIOCache engine;
    if (std::strcmp(command, "script") == 0) {
      Script(engine);
    } else if (std::strcmp(command, "integrity") == 0) {
      // With the engine set to fail, a result of S_OK can only mean that it was not asked.
      engine.result = E_FAIL;
      std::printf("hr=0x%08x\n", static_cast<unsigned int>(engine.CheckCacheIntegrity(0)));
    } else {
      return 2;
    }
    for (const std::string& call : engine.calls) std::printf("%s\n", call.c_str());
  }
  return 0;
}
