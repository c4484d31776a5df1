// The download and local-save identifier services on the concurrent engine
// that the caching logic builds itself, the vault's local file locker behind
// the release of a session image, and the services without a transaction.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSError.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxBackgroundServices.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxExposedCacheServicesForDownload.h"
#include "KOSQvxExposedCacheServicesForLocalSave.h"
#include "KOSQvxExposedDictionaryCacheServices.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSSysErrors.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestTempDir.h"
#include "KOSTestTree.h"
#include "KOSVVSEnv.h"
#include "KOSVVSLocalFileLocker.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVVSUtils.h"

// Forwards to the dictionary path and the copy so that the tests can call them directly. The copy
// answers through its result object, which stays null when nothing is started.
struct KOSQvxExposedDictionaryCacheServicesAccess {
  static long Path(KOSUnicodeString& oPath) { return KOSQvxExposedDictionaryCacheServices::GetCacheDirectoryPath(oPath); }
  static void Copy(KOSPlxSR<KOSQvxBackgroundResult>& oResult)
  {
    KOSQvxExposedDictionaryCacheServices::_CopyDictionary(oResult);
  }
};

namespace {

namespace fs = std::filesystem;
using Dictionary = KOSQvxExposedDictionaryCacheServicesAccess;
using Download = KOSQvxExposedCacheServicesForDownload;
using LocalSave = KOSQvxExposedCacheServicesForLocalSave;

struct Record {
  int severity;
  std::string source;
  int line;
  std::string key, text;
};
// Global because the hook is a plain function, which can't carry an object to write to.
std::vector<Record> gRecords;
void Keep(int iSeverity, const char* iSource, int iLine, const char* iKey, const std::string& iText)
{
  gRecords.push_back({iSeverity, iSource, iLine, iKey, iText});
}

// The error records written while it lives.
struct Records {
  // Puts Keep in place of the current hook, remembers that hook and starts with an empty list. The
  // list is shared, so a second object created while one lives would empty the first one's
  // records.
  Records() : previous(KOSPlxLogErrorInXmlTraces.exchange(Keep)) { gRecords.clear(); }
  // Puts the earlier hook back, so records written after the scope no longer land in the list.
  ~Records() { KOSPlxLogErrorInXmlTraces.store(previous); }
  // Filters by key, so that records written for other reasons don't upset the counts.
  std::vector<Record> Of(const std::string& iKey) const
  {
    std::vector<Record> found;
    for (const Record& record : gRecords)
      if (record.key == iKey) found.push_back(record);
    return found;
  }
  KOSPlx::LogErrorHook previous;
};

// The collector is shared by the whole process, so the count is only meaningful because SetUp
// empties it before each test.
int Incidents() { return KOSQvxIncidentCollectorFactory::GetIncidentCollector()->GetCells().Size(); }

// "<message id> <parameters>" of each incident, in order.
std::vector<std::string> IncidentTexts()
{
  std::vector<std::string> texts;
  for (const auto& cell : KOSQvxIncidentCollectorFactory::GetIncidentCollector()->GetCells()) {
    const KOSPlxSR<KOSError> error = cell->GetError();
    // An incident without an error still gets an entry, so the list keeps the number and order of
    // the cells.
    std::string text = error ? error->GetMsgId() : "<no error>";
    if (error)
      for (const KOSUnicodeString& parameter : error->GetNLSParametersArray()) text += " " + parameter.ConvertToUTF8();
    texts.push_back(text);
  }
  return texts;
}

// The line is part of what is checked: it tells a failed unlock, 133, from a lock file that
// couldn't be written, 130, which share one key.
void ExpectUnlockRecord(const Record& iRecord, int iLine)
{
  EXPECT_EQ(2, iRecord.severity);
  EXPECT_EQ("KOSQvxExposedCacheServicesForLocalSave", iRecord.source);
  EXPECT_EQ(iLine, iRecord.line);
}

KOSQvxPowerIOCachingBusinessLogic& Logic() { return KOSQvxPowerIOCachingBusinessLogic::Get(); }

// Each local save has one list file below the managed directory, named after its identifier.
std::string ListOf(const std::string& iManaged, const KOSUuid& iId)
{
  return iManaged + "/.KOSVVSLocks/" + iId.ToString() + ".list";
}

// Each test starts on the built-in engine with a managed directory of its own.
class ExposedIds : public ::testing::Test {
 protected:
  // The managed directory, the incidents and the debug switch are global, so each test sets all
  // three before it starts.
  void SetUp() override
  {
    ASSERT_EQ(S_OK, KOSVVSFileDescriptionServices::SetManagedDirectory(KOSUnicodeString(_managed.path())));
    KOSQvxIncidentCollectorFactory::GetIncidentCollector()->Empty();
    KOSVVSEnv::env().SetDebugForTest(false);
  }
  // Runs before the _managed member is destroyed, so the services don't keep a path to a directory
  // that is about to go.
  void TearDown() override { KOSVVSFileDescriptionServices::SetManagedDirectory(KOSUnicodeString()); }
  const std::string& Managed() const { return _managed.path(); }

  kostest::TempDir _managed;
};

TEST_F(ExposedIds, EachOperationAnswersOnTheConcurrentEngine)
{
  // The first two start null so that the reservations have to fill them; the third is built by
  // default and never reserved.
  KOSUuid dl = KOSUuid::Null(), ls = KOSUuid::Null(), unknown;
  // The rows form one sequence and not independent cases. The calls capture the identifiers by
  // reference, so the first row fills dl for the ones after it, and moving a row changes what the
  // later ones answer.
  const struct {
    const char* name;
    std::function<long()> call;
    long expected;
  } rows[] = {
      {"ReserveDLId", [&] { return Download::ReserveDLId(dl); }, S_OK},
      {"AddDLId", [&] { return Download::AddDLId(dl); }, 0},
      {"DetachDLId", [&] { return Download::DetachDLId(dl); }, 0},
      {"ReleaseDLId", [&] { return Download::ReleaseDLId(dl); }, S_OK},
      {"ReserveLsId", [&] { return LocalSave::ReserveLsId(ls); }, S_OK},
      {"IsLsIdBelongs of a reserved one", [&] { return LocalSave::IsLsIdBelongs(ls); }, S_OK},
      {"IsLsIdBelongs of an unknown one", [&] { return LocalSave::IsLsIdBelongs(unknown); }, S_FALSE},
      {"AddLSId", [&] { return LocalSave::AddLSId(ls); }, 0},
      {"AddLSId of an unknown one", [&] { return LocalSave::AddLSId(unknown); }, 1},
      {"DetachLSId of an unknown one", [&] { return LocalSave::DetachLSId(unknown); }, 1},
      {"DetachLSId", [&] { return LocalSave::DetachLSId(ls); }, 0},
      {"ReleaseLSId", [&] { return LocalSave::ReleaseLSId(ls); }, S_OK},
      {"IsLsIdBelongs once released", [&] { return LocalSave::IsLsIdBelongs(ls); }, S_FALSE},
  };
  // EXPECT lets the sequence go on after a wrong answer, and the name tells which step failed.
  for (const auto& row : rows) EXPECT_EQ(row.expected, row.call()) << row.name;
  EXPECT_FALSE(dl.IsNull());
  EXPECT_FALSE(ls.IsNull());
  // Adding an unknown identifier answers 1, yet its list file is written; a caller can't take that
  // 1 to mean that nothing happened.
  EXPECT_TRUE(fs::exists(ListOf(Managed(), unknown))) << "an unknown id still names a locking context";
  EXPECT_FALSE(fs::exists(ListOf(Managed(), ls))) << "the release dropped its list";
  // Neither the released identifier nor the unknown one is left among the lock identifiers.
  EXPECT_EQ(0, Logic().GetAllLocalSaveLockIds().Size());
}

TEST_F(ExposedIds, ReleaseWithoutManagedDirectoryAnswersOneAfterTheRelease)
{
  kostest::TempDir dir;
  std::ofstream(dir.File("plain")) << "x";
  // The link leads to a usable directory, so only its being a link can cause the refusal.
  ASSERT_EQ(0, ::symlink(Managed().c_str(), dir.File("link").c_str()));
  const struct {
    const char* name;
    std::string managed;
    long expected;
  } rows[] = {
      {"none configured (0x80040A46)", "", 1},
      {"missing (0x80040A47)", dir.File("missing"), 1},
      {"not a directory (0x80040A48)", dir.File("plain"), 1},
      {"a link is another failure", dir.File("link"), E_ACCESSDENIED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KOSUuid id = KOSUuid::Null();
    // Reserving and adding happen while the managed directory is still good; it is switched
    // afterwards, so that only the release meets the bad one.
    ASSERT_EQ(S_OK, LocalSave::ReserveLsId(id));
    ASSERT_EQ(0, LocalSave::AddLSId(id));
    ASSERT_EQ(S_OK, KOSVVSFileDescriptionServices::SetManagedDirectory(KOSUnicodeString(row.managed)));
    // The three cases of no usable directory are turned into 1, while another failure, such as the
    // link's E_ACCESSDENIED, is returned as it is.
    EXPECT_EQ(row.expected, LocalSave::ReleaseLSId(id));
    // The cache part is done before the vault part, so the identifier is gone even when the unlock
    // fails, and a second release can't find it.
    EXPECT_EQ(S_FALSE, LocalSave::IsLsIdBelongs(id)) << "released in the cache first";
    EXPECT_EQ(0, Logic().GetAllLocalSaveLockIds().Size());
    // Puts the good directory back, since the next row reserves its identifier there.
    ASSERT_EQ(S_OK, KOSVVSFileDescriptionServices::SetManagedDirectory(KOSUnicodeString(Managed())));
  }
}

TEST_F(ExposedIds, UnlockFailuresBecomeIncidentsAndTheirRecordAndALockFileThatCannotBeWrittenItsOwn)
{
  const std::string locks = Managed() + "/.KOSVVSLocks";
  std::ofstream(Managed() + "/kept.bin") << "data";
  // Builds an image that holds locks on the given files. LockLocalFile takes no identifier, so the
  // locks go to the context that AddLSId set up just before; each image has to be finished before
  // the next is begun.
  auto imageWith = [&](const std::vector<std::string>& iFiles) {
    KOSUuid id = KOSUuid::Null();
    EXPECT_EQ(S_OK, LocalSave::ReserveLsId(id));
    EXPECT_EQ(0, LocalSave::AddLSId(id));
    for (const std::string& file : iFiles)
      EXPECT_EQ(S_OK, KOSVVSLocalFileLocker::LockLocalFile(KOSUnicodeString(file)));
    return id;
  };

  // Two listed files that are gone: two incidents, record line 133.
  const KOSUuid other = imageWith({"kept.bin"});
  // The file that exists stands between two that don't, to show that unlocking goes on after the
  // first failure.
  KOSUuid lost = imageWith({"gone1", "kept.bin", "sub/gone2"});
  struct stat status {};
  // The list has to be looked at now, because the release removes it.
  ASSERT_EQ(0, ::stat(ListOf(Managed(), lost).c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777u);
  {
    Records records;
    // The debug switch brings out the trace line on the error output that is captured here.
    KOSVVSEnv::env().SetDebugForTest(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(E_FAIL, LocalSave::ReleaseLSId(lost));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("  LocalSave requesting FDs unlock for image UUid " + lost.ToString() + "\n "))
        << err;
    // One incident for each file that failed, in list order, and none for "kept.bin", although the
    // release as a whole answers E_FAIL.
    EXPECT_EQ((std::vector<std::string>{"VVS_LocalFileUnlock gone1", "VVS_LocalFileUnlock sub/gone2"}),
              IncidentTexts());
    const std::vector<Record> lines = records.Of("QVSULOCK01");
    // The two incidents share a single log record, which names the image and not the files.
    ASSERT_EQ(1u, lines.size());
    ExpectUnlockRecord(lines[0], 133);
    EXPECT_EQ("failed to unlock local storages from image" + lost.ToString(), lines[0].text);
  }
  // The list is dropped even though the unlock failed, so the same release can't be tried again
  // from it.
  EXPECT_FALSE(fs::exists(ListOf(Managed(), lost)));
  EXPECT_FALSE(fs::exists(locks + "/LockFile")) << "not written after a failed unlock";

  // A clean release writes the lock file from the lists left.
  KOSVVSEnv::env().SetDebugForTest(false);
  KOSUuid clean = imageWith({"kept.bin"});
  EXPECT_EQ(S_OK, LocalSave::ReleaseLSId(clean));
  // One line for each lock still held: the identifier, a tab, the file and a line end. Only the
  // first image is left, so its single file is the whole content.
  EXPECT_EQ(other.ToString() + "\tkept.bin\n", kostest::ReadFile(locks + "/LockFile"));
  ASSERT_EQ(0, ::stat((locks + "/LockFile").c_str(), &status));
  EXPECT_EQ(0600u, status.st_mode & 0777u);

  // A lock file that cannot be replaced: record line 130, its failure returned.
  fs::remove(locks + "/LockFile");
  // A directory with something in it stands where the lock file belongs, so a rename onto that
  // name fails with EISDIR.
  fs::create_directories(locks + "/LockFile/in-the-way");
  // This image has no files, so no unlock can fail and only the writing of the lock file is
  // tested.
  KOSUuid blocked = imageWith({});
  Records records;
  EXPECT_EQ(KOSHRFromErrno(EISDIR), LocalSave::ReleaseLSId(blocked)) << "the replacing rename's code";
  const std::vector<Record> lines = records.Of("QVSULOCK01");
  ASSERT_EQ(1u, lines.size());
  ExpectUnlockRecord(lines[0], 130);
  EXPECT_EQ("failed to stream local storage unlocks from image" + blocked.ToString(), lines[0].text);
  // The two from the earlier image: a failed write leaves a log record but no incident.
  EXPECT_EQ(2, Incidents()) << "none more";
}

TEST_F(ExposedIds, ReleaseUrlLSIdStopsAtItsFirstFailureAndOnlyFlushesAnEmptyList)
{
  {
    // Puts the logic on an engine that records its calls and gives prepared answers, so the test
    // can check the exact order of the calls.
    kostest::CachingLogicOnRecorder cache([](kostest::RecordingPowerIOCache& ioEngine) {
      ioEngine.useDefaults = true;
      ioEngine.answers["_CheckCacheIntegrity"] = {S_OK};
    });
    // Detaches what earlier tests may have left attached, because the release goes through every
    // attached identifier and the call list must hold just the two below.
    for (KOSUuid& attached : Logic().GetAllLocalSaveLockIds()) Logic().DetachLSId(attached);
    KOSUuid first, second;
    ASSERT_EQ(0, Logic().AddLSId(first));
    ASSERT_EQ(0, Logic().AddLSId(second));
    // Gives the names of the calls made since a position, leaving out those made while the test
    // was being set up.
    auto names = [&](std::size_t iFrom) {
      const std::vector<std::string> all = cache.Engine().Names();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(iFrom), all.end());
    };
    KOSPlxList<KOSQvxCioUrlUsageSavingCtx> none;
    // S_FALSE differs from the usual S_OK, so getting it back proves that the flush's answer is
    // passed on.
    cache.Engine().answers["_FlushCache"] = {S_FALSE};
    std::size_t before = cache.Engine().calls.size();
    EXPECT_EQ(S_FALSE, LocalSave::ReleaseUrlLSId(none)) << "the flush's answer";
    // No context means no release call, but the flush still runs, and inside a transaction.
    EXPECT_EQ((std::vector<std::string>{"_StartTransaction", "_FlushCache", "_EndTransaction"}), names(before));

    KOSPlxList<KOSQvxCioUrlUsageSavingCtx> two;
    for (const char* path : {"/a", "/b"})
      two.Append(new KOSQvxCioUrlUsageSavingCtx(KOSVVSUrl("VAULT", "K", path), 1, KOSUnicodeString("LT")));
    // The answers are used in turn: the first release call succeeds and the second fails.
    cache.Engine().answers["_ReleaseUrlLSId"] = {S_OK, E_ACCESSDENIED};
    before = cache.Engine().calls.size();
    // The engine's E_ACCESSDENIED is not passed on; the caller sees E_FAIL.
    EXPECT_EQ(E_FAIL, LocalSave::ReleaseUrlLSId(two));
    // Builds the reference text of the first context the way the recorder writes it, so that whole
    // calls can be compared, arguments included.
    const std::string a = KOSAsync::Msg().operator<<(two.Get(1)->GetSDRefToOpen()).Text().ConvertToUTF8();
    const std::vector<std::string> all = cache.Engine().calls;
    // The release tries each attached identifier for one context before it goes on to the next.
    // "/b" is never reached, and the transaction is still ended after the failure.
    EXPECT_EQ((std::vector<std::string>{"_StartTransaction", "_ReleaseUrlLSId " + a + "|" + first.ToString(),
                                        "_ReleaseUrlLSId " + a + "|" + second.ToString(), "_EndTransaction"}),
              std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()))
        << "the first context's second id fails: nothing more, no flush";
    Logic().DetachLSId(first);
    Logic().DetachLSId(second);
  }
  // Must come after the inner scope, once the recorder is gone, so that the logic starts afresh on
  // its own engine.
  KOSQvxPowerIOCachingBusinessLogicAccess::Restart(Logic());  // back on the built-in engine
}

// After a failed start every member answers 0x80004005, records no locking
// context and unlocks nothing.
TEST_F(ExposedIds, WithoutATransactionNothingIsDone)
{
  KOSUuid listed = KOSUuid::Null();
  // Reserved while the engine still works, so that a real list exists which the failing release
  // must leave alone.
  ASSERT_EQ(S_OK, LocalSave::ReserveLsId(listed));
  ASSERT_EQ(0, LocalSave::AddLSId(listed));
  KOSQvxPowerIOCachingBusinessLogic::EngineFactory previous = KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory({});
  // With no engine factory set and the cache's site refused, the restart below cannot succeed.
  KOSVVSPLMAndVaultSiteManager::RefuseSiteForTests(KOSUnicodeString("PowerIOCache"));
  KOSQvxPowerIOCachingBusinessLogicAccess::Restart(Logic());
  // An empty name lifts the refusal. The logic keeps its failed state until it is restarted at the
  // end.
  KOSVVSPLMAndVaultSiteManager::RefuseSiteForTests(KOSUnicodeString());
  KOSUuid id, dl;
  KOSPlxList<KOSQvxCioUrlUsageSavingCtx> none;
  // The entries of a braced list are evaluated from left to right, so the calls run in the order
  // written.
  const long answers[] = {Download::ReserveDLId(dl), Download::AddDLId(dl),       Download::DetachDLId(dl),
                          Download::ReleaseDLId(dl), LocalSave::ReserveLsId(id),  LocalSave::AddLSId(id),
                          LocalSave::DetachLSId(id), LocalSave::IsLsIdBelongs(id), LocalSave::ReleaseLSId(listed),
                          LocalSave::ReleaseUrlLSId(none)};
  for (long answer : answers) EXPECT_EQ(E_FAIL, answer);
  EXPECT_FALSE(fs::exists(ListOf(Managed(), id))) << "no locking context recorded";
  // The release gives up before the vault part, so the locks recorded earlier are still there.
  EXPECT_TRUE(fs::exists(ListOf(Managed(), listed))) << "nothing unlocked";
  // Puts the factory back before restarting, as the tests that follow share this logic.
  KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(std::move(previous));
  KOSQvxPowerIOCachingBusinessLogicAccess::Restart(Logic());
}

TEST(ExposedDictionary, WithCaptureOnTheTreeArrivesWholeOtherwiseNothingIsWritten)
{
  KOSUnicodeString dictionary;
  ASSERT_EQ(S_OK, Dictionary::Path(dictionary));
  const std::string source = dictionary.ConvertToUTF8();
  EXPECT_EQ("KOSPLMDictionary", fs::path(source).filename().string());
  // Nested directories, a text file and a 5000-byte binary one make the comparison cover more than
  // one flat level.
  fs::create_directories(source + "/types/sub");
  std::ofstream(source + "/KOSObjectMetaTypes.txt") << "# types\nA B\n";
  std::ofstream(source + "/types/sub/t.bin") << std::string(5000, '\x01');
  kostest::TempDir capture;
  const std::string target = capture.File("KOSPLMDictionary");
  // A copy needs both the switch and a directory. The row that copies must come last, because the
  // other two check that the target doesn't exist.
  const struct {
    const char* name;
    bool on;
    std::string directory;
    bool copied;
  } rows[] = {{"capture off", false, capture.path(), false},
              {"no capture directory", true, "", false},
              {"capture on", true, capture.path(), true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KOSVVSEnv::env().SetNetRecordCaptureForTest(row.on);
    ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(row.directory)));
    KOSPlxSR<KOSQvxBackgroundResult> result;
    Dictionary::Copy(result);
    // A null result is the only sign that nothing was started; the call itself returns nothing.
    ASSERT_EQ(row.copied, bool(result));
    if (result) {
      // The copy runs in the background, so the trees may be compared only after this wait.
      ASSERT_EQ(S_OK, result->WaitForCompletion());
      EXPECT_EQ(S_OK, result->IsSuccess());
      EXPECT_EQ(kostest::TreeOf(source), kostest::TreeOf(target));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
  // Both settings are global, so they are reset before the capture directory goes.
  KOSVVSEnv::env().SetNetRecordCaptureForTest(false);
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());
}

// A process whose cache root cannot be used has no dictionary directory.
void WithoutCachingDirectory(const std::string& iCapture)
{
  const std::string plain = iCapture + "/plain";
  std::ofstream(plain) << "x";
  KOSUnicodeString root(plain);
  KOSQvxCacheServices::ForceCachePath(root);
  KOSVVSEnv::env().SetNetRecordCaptureForTest(true);
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(iCapture));
  KOSUnicodeString path;
  const long found = Dictionary::Path(path);
  KOSPlxSR<KOSQvxBackgroundResult> result;
  Dictionary::Copy(result);
  std::exit(found == E_FAIL && path.IsEmpty() && !result && !fs::exists(iCapture + "/KOSPLMDictionary") ? 0 : 1);
}

TEST(ExposedDictionaryDeathTest, WithoutDictionaryDirectoryNothingIsWritten)
{
  // This style runs the test program again for the child, so no earlier test has started the cache
  // there. The root can be forced only before that start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, before any caching directory
  kostest::TempDir capture;
  EXPECT_EXIT(WithoutCachingDirectory(capture.path()), ::testing::ExitedWithCode(0), "");
}

// In a helper process: the checks would make the logic, whose start ends
// such a process. Nothing reaches the managed directory either.
void AsAHelper(const std::string& iManaged)
{
  // The role has to be set before the first service call, as it decides how the process is
  // treated.
  KOSQvxAsyncMPConstants::GetAsyncMPConstants()->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_VVS);
  if (FAILED(KOSVVSFileDescriptionServices::SetManagedDirectory(KOSUnicodeString(iManaged)))) std::exit(2);
  KOSUuid dl, ls;
  KOSPlxList<KOSQvxCioUrlUsageSavingCtx> none;
  // Starts with a value that the two checks must leave in place when they fail.
  LocalSave::Instanciation state = LocalSave::FallbackCache;
  const long answers[] = {LocalSave::CheckPowerIO(state),  LocalSave::FullCheckPowerIO(state),
                          Download::ReserveDLId(dl),       Download::AddDLId(dl),
                          Download::DetachDLId(dl),        Download::ReleaseDLId(dl),
                          LocalSave::ReserveLsId(ls),      LocalSave::AddLSId(ls),
                          LocalSave::DetachLSId(ls),       LocalSave::IsLsIdBelongs(ls),
                          LocalSave::ReleaseLSId(ls),      LocalSave::ReleaseUrlLSId(none)};
  bool all = state == LocalSave::FallbackCache;
  for (long answer : answers) all = all && answer == E_FAIL;
  if (!all) std::exit(1);
  // An empty directory proves more than the missing list: not even the directory for the locks was
  // created.
  std::exit(!fs::exists(ListOf(iManaged, ls)) && fs::is_empty(iManaged) ? 0 : 3);
}

TEST(ExposedIdsDeathTest, OutsideTheMasterEveryMemberAnswersAFailureAndTheProcessLives)
{
  kostest::TempDir managed;
  // Exit code 0 is reached only after the last call has returned, so it also proves that no member
  // ended the process.
  EXPECT_EXIT(AsAHelper(managed.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
