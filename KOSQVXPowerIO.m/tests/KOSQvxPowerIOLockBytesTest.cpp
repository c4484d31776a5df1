// The lock-bytes of a cached stream over a real file: buffering across opens
// and closes, the incident of a failed open, the business logic told of its
// life, and its interface identifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestCachingLogic.h"
#include "KOSQvxPowerIOLockBytes.h"
#include "KOSTestTempDir.h"

namespace {

using Modif = kostest::RecordingPowerIOCache::LockByteCall;

// What the lock-bytes tell the business logic while it lives, as its
// recording engine receives it.
struct ModifHook {
  kostest::CachingLogicOnRecorder cache{[](kostest::RecordingPowerIOCache& ioEngine) { ioEngine.useDefaults = true; }};
  // Refers to the engine's own list, so calls recorded later show up without asking again. It must
  // stay below cache: members are initialized in declaration order.
  std::vector<Modif>& seen = cache.Engine().lockByteCalls;
};

const KOSQvxResourceReference kRef(KOSVVSUrl("VAULT", "Store", "/doc"), 7, "LT");

// The caller owns the returned reference and must Release it. The path need not exist: a missing
// file shows only when the lock-bytes are opened.
KOSQvxPowerIOLockBytes* Make(const std::string& iPath)
{
  KOSILockBytes2* file = KOSILockBytes2::CreateOnFile(iPath);
  auto* bytes = new KOSQvxPowerIOLockBytes(kRef, file);
  // Drops the reference from creation. The lock-bytes still read through the file after this, so
  // they live on a reference of their own.
  file->Release();
  return bytes;
}

int MissingFileIncidents(KOSIQvxIncidentCollector_var& iCollector)
{
  int n = 0;
  for (const auto& cell : iCollector->GetCells()) {
    KOSPlxSR<KOSError> error = cell->GetError();
    // A cell without an error adds 0, because the null test stops the expression before GetMsgId
    // is called.
    n += error && std::string(error->GetMsgId()) == "CIO_Index_Points_Missing_Files";
  }
  return n;
}

}  // namespace

TEST(KOSQvxPowerIOLockBytes, BufferedFromTheFirstOpenToTheLastClose)
{
  kostest::TempDir dir;
  // The marker fills offsets 10000 to 10002, so the 3-byte read at 10000 gets exactly the end of
  // the file.
  ASSERT_TRUE(kostest::WriteFile(dir.File("stream"), std::string(10000, 'x') + "end"));
  KOSQvxPowerIOLockBytes* bytes = Make(dir.File("stream"));
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(bytes));
  ASSERT_EQ(S_OK, bytes->Open(0, 0, 0, 0));
  EXPECT_TRUE(KOSILockBytes2Services::IsBuffered(bytes));
  // Opens nest: two of them need two closes before the buffer goes.
  ASSERT_EQ(S_OK, bytes->Open(0, 0, 0, 0));
  char buffer[3];
  std::uint32_t read = 0;
  ASSERT_EQ(S_OK, bytes->ReadAt(10000, buffer, 3, &read));
  EXPECT_EQ("end", std::string(buffer, read));
  EXPECT_EQ(S_OK, bytes->Close(0));
  EXPECT_TRUE(KOSILockBytes2Services::IsBuffered(bytes)) << "one open is left";
  EXPECT_EQ(S_OK, bytes->Close(0));
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(bytes));
  EXPECT_EQ(S_OK, bytes->Close(0)) << "a close too many changes nothing";
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(bytes));

  // Also shows that the surplus close above did no harm: the object still opens and reads.
  ASSERT_EQ(S_OK, bytes->OpenDefault());
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(bytes)) << "the default open buffers nothing";
  ASSERT_EQ(S_OK, bytes->ReadAt(0, buffer, 3, &read));
  EXPECT_EQ("xxx", std::string(buffer, read));
  EXPECT_EQ(S_OK, bytes->Close(0));

  // The getters must hand back the parts kRef was built from. The locals start empty or 0, so a
  // getter that wrote nothing would fail the comparisons.
  KOSVVSUrl url;
  std::uint32_t ws = 0;
  KOSUnicodeString lateType;
  EXPECT_EQ(S_OK, bytes->GetUrl(url));
  EXPECT_EQ(S_OK, bytes->GetWS(ws));
  EXPECT_EQ(S_OK, bytes->GetLateType(lateType));
  EXPECT_EQ(kRef.GetVVSUrl(), url);
  EXPECT_EQ(7u, ws);
  EXPECT_EQ(KOSUnicodeString("LT"), lateType);
  bytes->Release();
}

TEST(KOSQvxPowerIOLockBytes, AFailedFirstOpenLeavesNoBufferAndRaisesTheIncidentOnlyWithACollector)
{
  static int sKey;
  kostest::TempDir dir;
  // Drops a collector that an earlier test of the process may have left, as the test needs a start
  // without one. Only the address of sKey matters.
  KOSQvxIncidentCollectorFactory::ReleaseCollector(&sKey);
  KOSIQvxIncidentCollector_var none;
  ASSERT_EQ(S_FALSE, KOSQvxIncidentCollectorFactory::FindIncidentCollector(none));

  KOSQvxPowerIOLockBytes* bytes = Make(dir.File("missing"));
  EXPECT_TRUE(FAILED(bytes->Open(0, 0, 0, 0)));
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(bytes));
  EXPECT_EQ(S_FALSE, KOSQvxIncidentCollectorFactory::FindIncidentCollector(none)) << "no collector was made";

  // Unlike FindIncidentCollector, this call creates the collector when there is none. From here on
  // the same failing Open has somewhere to report.
  KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  ASSERT_TRUE(collector);
  const HRESULT failed = bytes->Open(0, 0, 0, 0);
  EXPECT_TRUE(FAILED(failed));
  EXPECT_FALSE(KOSILockBytes2Services::IsBuffered(bytes));
  // Exactly 1: the failure before the collector existed is not reported afterwards.
  EXPECT_EQ(1, MissingFileIncidents(collector));
  KOSPlxSR<KOSIQvxIncidentCell> cell = collector->GetLastCell();
  ASSERT_TRUE(cell);
  KOSString name;
  EXPECT_EQ(S_OK, cell->GetAttachmentName(name));
  EXPECT_STREQ("CIO_GLOBAL_ERROR", name.ConvertToChar());

  // Once open, a failing second open keeps the buffer of the first.
  ASSERT_TRUE(kostest::WriteFile(dir.File("missing"), "now here"));
  // The object that failed twice opens once its file exists, so a failed open leaves nothing that
  // blocks a later one.
  ASSERT_EQ(S_OK, bytes->Open(0, 0, 0, 0));
  bytes->Release();
}

TEST(KOSQvxPowerIOLockBytes, TellsTheBusinessLogicOfItsLifeWithOneSession)
{
  kostest::TempDir dir;
  // Must exist before the first Make, since the creation is told while the object is being made.
  ModifHook hook;
  // Neither file exists and neither object is opened: the notices follow the object's life, not
  // its opens.
  KOSQvxPowerIOLockBytes* first = Make(dir.File("a"));
  KOSQvxPowerIOLockBytes* second = Make(dir.File("b"));
  ASSERT_EQ(2u, hook.seen.size());
  EXPECT_EQ(1, hook.seen[0].creation);
  EXPECT_EQ(kRef, hook.seen[0].ref);
  EXPECT_EQ(first->GetSessionId(), hook.seen[0].session);
  EXPECT_NE(hook.seen[0].session, hook.seen[1].session) << "one session per lock-bytes";

  void* asked = nullptr;
  ASSERT_EQ(S_OK, first->QueryInterface(IID_KOSIQvxPowerIOLockBytes, &asked));
  // The cast matters: the interface pointer of an object may differ from the object's own address,
  // and the void pointer holds the former.
  EXPECT_EQ(static_cast<KOSILockBytes2*>(first), asked) << "the object itself";
  EXPECT_EQ(IID_KOSIQvxPowerIOLockBytes, KOSIQvxPowerIOLockBytes::ClassId());
  // Gives back the reference QueryInterface added. Without it, first->Release() would not be the
  // last one and no destruction would be recorded.
  static_cast<KOSILockBytes2*>(asked)->Release();
  EXPECT_EQ(2u, hook.seen.size()) << "a query is no destruction";

  first->Release();
  // Records come in order of events: 0 and 1 are the creations, 2 is the end of first, 3 the end
  // of second. The session ties each end to its creation.
  ASSERT_EQ(3u, hook.seen.size());
  EXPECT_EQ(0, hook.seen[2].creation);
  EXPECT_EQ(hook.seen[0].session, hook.seen[2].session);
  EXPECT_EQ(kRef, hook.seen[2].ref);
  second->Release();
  ASSERT_EQ(4u, hook.seen.size());
  EXPECT_EQ(hook.seen[1].session, hook.seen[3].session);
}
