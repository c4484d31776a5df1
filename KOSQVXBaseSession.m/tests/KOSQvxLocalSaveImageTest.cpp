// The session image on disk: what a listing makes of an image it finds, the
// status changes written through the held "is.log", and its sizes and names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "HLMLocalSaveSettingsCoordinator.h"
#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxExposedCacheServicesForLocalSave.h"
#include "KOSQvxLocalSaveImage.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxSessionHolders.h"
#include "KOSSessionImageTestSupport.h"
#include "KOSSessionTestSupport.h"
#include "KOSSysTime.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kostest::ReadFile;
using kostest::WriteFile;
using LocalSave = KOSQvxExposedCacheServicesForLocalSave;
using namespace kossessionimage;

// Runs each test under the process name cnext and mode 1. Both are process-wide settings, so
// TearDown puts back an empty name and mode 1 for the tests that follow, above all after the table
// test, which changes them for each row.
class LocalSaveImage : public ::testing::Test {
 protected:
  void SetUp() override
  {
    HLMLocalSaveSettingsCoordinator::SetProcessNameForTest("cnext");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with a
    // half-made setup.
    ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", 1), S_OK);
  }
  void TearDown() override
  {
    HLMLocalSaveSettingsCoordinator::SetProcessNameForTest("");
    QvxSessionCoordinatorInstance::InitRecordManager("", 1);
  }
  kostest::TempDir _dir;
};

TEST_F(LocalSaveImage, CheckSortsWhatItFinds)
{
  // keepEmpty goes to Check and mode to InitRecordManager; the rows use 1 for online and 6 for
  // offline.
  struct Row {
    const char* name;
    const char* directory;
    const char* process;
    DiskImage image;
    unsigned char keepEmpty;
    int mode;
    HRESULT expected;
  };
  const DiskImage restorable;  // valid, a reserved id, one restorable transaction
  // The variants below differ from a base image in one field, so a changed result has one cause.
  DiskImage emptyImage = restorable;
  emptyImage.restorableTransaction = false;
  DiskImage invalid = restorable, released = restorable, broken = restorable, noJournal = restorable;
  invalid.valid = 0;
  released.releaseId = true;
  broken.status = 6;
  noJournal.journal = false;
  // emptyKept is the same image as emptyImage; only the keepEmpty argument of its rows tells them
  // apart.
  DiskImage emptyKept = emptyImage, emptyKeptSecond = emptyImage, emptyQuenzel = emptyImage;
  emptyKeptSecond.validity2 = 0;
  emptyQuenzel.quenzel = true;
  DiskImage emptyNumbered = emptyImage;
  emptyNumbered.validity1 = 1;
  // S_OK means the image can be taken over and S_FALSE that it is passed by, while the failures
  // separate unusable (E_FAIL), no journal (E_UNEXPECTED) and broken (E_ABORT). Names match
  // without regard to case or a .exe on either side. The date is the last six parts, so
  // my_app_x_2026_1_2_3_4_5 leaves my_app_x even though the name has underscores of its own.
  const Row rows[] = {
      {"another application", "other_2026_1_2_3_4_5", "cnext", restorable, 0, 1, S_FALSE},
      {"letter case differs", "CNext_2026_1_2_3_4_5", "cnext", restorable, 0, 1, S_OK},
      {".exe on the image", "cnext.exe_2026_1_2_3_4_5", "CNEXT", restorable, 0, 1, S_OK},
      {".exe on the process", "cnext_2026_1_2_3_4_5", "CNext.EXE", restorable, 0, 1, S_OK},
      {"a process name with _", "my_app_x_2026_1_2_3_4_5", "my_app_x", restorable, 0, 1, S_OK},
      {"another name with _", "my_app_2026_1_2_3_4_5", "my_app_x", restorable, 0, 1, S_FALSE},
      {"a date that is no number", "cnext_2026_1_x_3_4_5", "cnext", restorable, 0, 1, E_FAIL},
      {"valid 0", "cnext_2026_1_2_3_4_5", "cnext", invalid, 0, 1, E_FAIL},
      {"identifier released", "cnext_2026_1_2_3_4_5", "cnext", released, 0, 1, E_FAIL},
      {"no journal", "cnext_2026_1_2_3_4_5", "cnext", noJournal, 0, 1, E_UNEXPECTED},
      {"broken", "cnext_2026_1_2_3_4_5", "cnext", broken, 0, 1, E_ABORT},
      {"nothing restorable", "cnext_2026_1_2_3_4_5", "cnext", emptyImage, 0, 1, E_FAIL},
      {"nothing restorable, number 1 set", "cnext_2026_1_2_3_4_5", "cnext", emptyNumbered, 0, 1, S_OK},
      {"keepEmpty online", "cnext_2026_1_2_3_4_5", "cnext", emptyKept, 1, 1, S_OK},
      {"keepEmpty online, number 2 is 0", "cnext_2026_1_2_3_4_5", "cnext", emptyKeptSecond, 1, 1, E_FAIL},
      {"keepEmpty offline with quenzel.data", "cnext_2026_1_2_3_4_5", "cnext", emptyQuenzel, 1, 6, S_OK},
      {"keepEmpty offline without quenzel.data", "cnext_2026_1_2_3_4_5", "cnext", emptyKept, 1, 6, S_FALSE},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HLMLocalSaveSettingsCoordinator::SetProcessNameForTest(row.process);
    ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", row.mode), S_OK);
    // Many rows use the same directory name, so each gets a numbered parent: the first image lies
    // in 0/other_2026_1_2_3_4_5.
    const std::string path = _dir.File(std::to_string(n++)) + "/" + row.directory;
    fs::create_directories(path);
    MakeDiskImage(path, row.image);
    const std::string before = ReadFile(path + "/is.log");
    {
      KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveImage(path.c_str()));
      // The reference is valid only as long as holder owns the object, that is, up to the end of
      // this block.
      auto& image = *static_cast<KOSQvxLocalSaveImage*>(holder.get());
      EXPECT_EQ(image.Check(row.keepEmpty), row.expected);
      unsigned char hibernated = 0;
      image.IsSessionInitializedFromHibernatedSession(hibernated);
      // Holds for the refused rows too: an image found on disk counts as hibernated whatever Check
      // made of it.
      EXPECT_EQ(hibernated, 1);
      if (row.expected == S_OK) {
        KOSTime created, modified;
        image.GetTimes(created, modified);
        KOSTime::Parts parts;
        created.GetParts(KOSTime::Local, parts);
        // 2026 and 5 are the first and last number in the directory name. The files were made a
        // moment ago, so the creation time comes from the name, read as local time, and not from
        // the file system.
        EXPECT_EQ(parts.year, 2026);
        EXPECT_EQ(parts.second, 5);
        EXPECT_TRUE(image.HoldsIsLog());
        // The probe tries to lock the file, and eight zeros would mean it succeeded. A successful
        // Check must keep the hold, or another process could take over the same image.
        EXPECT_NE(ProbeTryLock(path + "/is.log"), "lock=00000000") << "held while in use";
      }
    }
    EXPECT_TRUE(fs::is_directory(path));
    // Compared after the image object is gone, so a write made while letting go would show up as
    // well.
    EXPECT_EQ(ReadFile(path + "/is.log"), before) << "Check writes nothing";
  }
}

TEST_F(LocalSaveImage, AnImageHeldByAnotherProcessIsLeftAlone)
{
  const std::string path = _dir.File("cnext_2026_1_2_3_4_5");
  fs::create_directories(path);
  MakeDiskImage(path, DiskImage());
  const std::string before = ReadFile(path + "/is.log");
  // The hold has to exist before Check runs, since Check itself tries to take the file.
  HeldFile holder(path + "/is.log");
  KOSQvxSessionImageDescriptor_var image(new KOSQvxLocalSaveImage(path.c_str()));
  EXPECT_EQ(static_cast<KOSQvxLocalSaveImage*>(image.get())->Check(0), S_FALSE);
  EXPECT_FALSE(static_cast<KOSQvxLocalSaveImage*>(image.get())->HoldsIsLog());
  EXPECT_EQ(ReadFile(path + "/is.log"), before);
}

TEST_F(LocalSaveImage, StatusWritesGoThroughTheHoldAndKeepIt)
{
  const std::string path = _dir.File("cnext_2026_1_2_3_4_5");
  KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveImage(path.c_str()));
  auto& image = *static_cast<KOSQvxLocalSaveImage*>(holder.get());
  ASSERT_EQ(image.Create(), S_OK);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path + "/is.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ImageType status;
  image.GetImageStatus(status);
  EXPECT_EQ(status, ImageType_New);
  // Create makes and holds the file but writes no record; the first one comes with SetStatusInUse.
  EXPECT_EQ(ReadFile(path + "/is.log"), "");
  struct stat first;
  // The inode is kept for comparison after the writes. Replacing the file by renaming would give a
  // new inode, and the hold would then be on a file that no longer has this name.
  ASSERT_EQ(::stat((path + "/is.log").c_str(), &first), 0);

  EXPECT_EQ(image.SetStatusInUse(), S_OK);
  // In use is stored as 4, which a later reader turns into 2. If the process dies now, the next
  // one therefore finds an interrupted session.
  EXPECT_EQ(StatusLine(path), "4");
  KOSUuid id;
  EXPECT_EQ(image.GetLocalSaveId(id), S_OK);
  EXPECT_EQ(LocalSave::IsLsIdBelongs(id), S_OK);
  EXPECT_NE(ProbeTryLock(path + "/is.log"), "lock=00000000");
  EXPECT_EQ(image.SetImageValidity(1), S_OK);
  KOSQVXUnicodeStringHTab login(10);
  login.PutString("Authentification.User", "someone");
  EXPECT_EQ(image.SetLoginInfos(login), S_OK);
  EXPECT_EQ(image.SetImageName("Mine"), S_OK);
  const std::string named = ReadFile(path + "/is.log");
  // A line feed would break the name line of the record, so the name is refused before anything
  // reaches the file.
  EXPECT_EQ(image.SetImageName("one\nline"), E_FAIL);
  EXPECT_EQ(ReadFile(path + "/is.log"), named);
  EXPECT_NE(ProbeTryLock(path + "/is.log"), "lock=00000000") << "every write kept the hold";
  struct stat now;
  ASSERT_EQ(::stat((path + "/is.log").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, first.st_ino) << "written in place";

  // What another process reads: the stored name and login, status 2 while
  // the image is in use.
  KOSQvxLocalSaveIsLogData read;
  // The hold ends here without a change of status, so the 4 stays in the file and comes back as
  // interrupted, just as after a crash.
  image.ReleaseImage();
  ASSERT_EQ(read.ReadFromDirectory(path.c_str()), S_OK);
  EXPECT_EQ(read._name.ConvertToUTF8(), "Mine");
  EXPECT_EQ(read._status, ImageType_Interrupted);
  // The key Authentification.User has 21 units and the value 7, which gives K21K and V7V.
  EXPECT_EQ(read._loginText.ConvertToUTF8(), "H1K21KAuthentification.UserV7Vsomeone");
  EXPECT_EQ(read._valid, 1);
  EXPECT_EQ(read._localSaveId, id);
  EXPECT_EQ(ProbeTryLock(path + "/is.log"), "lock=00000000") << "released";
  EXPECT_EQ(image.SetImageValidity(0), E_UNEXPECTED) << "no hold, no write";
  LocalSave::ReleaseLSId(id);
}

TEST_F(LocalSaveImage, HibernateOfABrokenImageWritesNothing)
{
  const std::string path = _dir.File("cnext_2026_1_2_3_4_5");
  KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveImage(path.c_str()));
  auto& image = *static_cast<KOSQvxLocalSaveImage*>(holder.get());
  ASSERT_EQ(image.Create(), S_OK);
  ASSERT_EQ(image.SetStatusInUse(), S_OK);
  // Hibernating turns the 4 of an image in use into 1.
  EXPECT_EQ(image.Hibernate(), S_OK);
  EXPECT_EQ(StatusLine(path), "1");
  ASSERT_EQ(image.SetImageBroken(), S_OK);
  EXPECT_EQ(StatusLine(path), "6");
  // Status 6 makes Check answer E_ABORT. If Hibernate could overwrite it with 1, a broken image
  // would look like one that was closed in good order.
  EXPECT_EQ(image.Hibernate(), E_FAIL);
  EXPECT_EQ(StatusLine(path), "6");
  KOSUuid id;
  image.GetLocalSaveId(id);
  image.ReleaseImage();
  LocalSave::ReleaseLSId(id);
}

TEST_F(LocalSaveImage, SizeInKilobytesRoundsAt574Bytes)
{
  // The four sizes agree with (bytes + 450) / 1024 in whole numbers: 573 gives 1023 / 1024 = 0,
  // 574 gives 1, 1597 gives 2047 / 1024 = 1 and 1598 gives 2. A small session can therefore report
  // 0 without being empty.
  for (const auto& [bytes, expected] : {std::pair{573, 0}, std::pair{574, 1}, std::pair{1597, 1}, std::pair{1598, 2}}) {
    kostest::TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("men.tos"), std::string(bytes, 'x')));
    KOSQvxSessionImageDescriptor_var image(new KOSQvxLocalSaveImage(dir.path().c_str()));
    // Starting from -1 shows that the expected 0 was really set by the call.
    std::int32_t size = -1;
    EXPECT_EQ(image->GetSizeKB(size), S_OK);
    EXPECT_EQ(size, expected) << bytes;
  }
}

TEST_F(LocalSaveImage, DeleteRemovesTheDirectoryAndReleasesTheIdentifier)
{
  HLMLocalSaveSettingsCoordinator platform;
  KOSUnicodeString created;
  // The directory has to come from the coordinator, as Delete goes back through one and
  // DeleteImage refuses paths outside the application root.
  ASSERT_EQ(platform.CreateImage(created), S_OK);
  const std::string path = created.ConvertToUTF8();
  KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveImage(created));
  auto& image = *static_cast<KOSQvxLocalSaveImage*>(holder.get());
  ASSERT_EQ(image.Create(), S_OK);
  // Gives the image an identifier without putting it in use, so the release of the identifier can
  // be checked on its own.
  ASSERT_EQ(image.AttachLocalSaveId(), S_OK);
  KOSUuid id;
  ASSERT_EQ(image.GetLocalSaveId(id), S_OK);
  // The cache's cleaner (it runs on a thread of its own) indexes the
  // reservation before the release.
  unsigned long long cacheSize = 0;
  ASSERT_EQ(KOSQvxPowerIOCachingBusinessLogic::Get().Clean(cacheSize), 0);
  ASSERT_TRUE(WriteFile(path + "/men.tos", "tos"));
  const std::string outside = _dir.File("outside");
  ASSERT_TRUE(WriteFile(outside, "kept"));
  // The link points out of the image, so a deletion that followed it would take a file the image
  // does not own.
  ASSERT_EQ(::symlink(outside.c_str(), (path + "/link").c_str()), 0);
  image.Delete(platform);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadFile(outside), "kept") << "a link is removed, not followed";
  // The identifier was handed out to this image; once the image is deleted it must no longer count
  // as one of the cache's.
  EXPECT_EQ(LocalSave::IsLsIdBelongs(id), S_FALSE);
  ImageType status;
  image.GetImageStatus(status);
  EXPECT_EQ(status, ImageType_Released);
}

TEST_F(LocalSaveImage, ValidityWithNumbersCopiesTheCurrentTransactionAndKeepsFilesWhenNothingWasCopied)
{
  const std::string path = _dir.File("cnext_2026_1_2_3_4_5");
  KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveImage(path.c_str()));
  auto& image = *static_cast<KOSQvxLocalSaveImage*>(holder.get());
  ASSERT_EQ(image.Create(), S_OK);
  ASSERT_EQ(image.SetStatusInUse(), S_OK);
  ASSERT_TRUE(WriteFile(path + "/men.tos", "tos 1"));
  // No current transaction: nothing copied, the session files stay.
  EXPECT_EQ(image.SetImageValidity(1, 1, 1), S_OK);
  EXPECT_EQ(ReadFile(path + "/men.tos"), "tos 1");

  const KOSIQvxTransactionsManager_var manager = KOSIQvxTransactionsManager_var::Query(holder.get());
  // This commit makes T1 the current transaction, which both calls below work on without naming
  // it.
  ASSERT_EQ(manager->CommitWithState("T1", LocalSaveTransaction::Valid), S_OK);
  fs::create_directory(path + "/T1");  // the session makes the transaction's directory
  ASSERT_EQ(image.SetCurrentTransactionRestorable(), S_OK);
  // The 3 goes into the is.log of T1 itself, so each transaction carries its own status beside
  // that of the image.
  EXPECT_EQ(StatusLine(path + "/T1"), "3");
  EXPECT_EQ(StatusLine(path), "4") << "the image's own file is unchanged";
  // New content tells the copy made by the next call from anything written earlier.
  ASSERT_TRUE(WriteFile(path + "/men.tos", "tos 2"));
  EXPECT_EQ(image.SetImageValidity(1, 2, 3), S_OK);
  EXPECT_EQ(ReadFile(path + "/T1/men.tos"), "tos 2");
  EXPECT_FALSE(fs::exists(path + "/men.tos")) << "copied, then removed from the image directory";
  KOSUuid id;
  image.GetLocalSaveId(id);
  // The image lets go of its files first, then the identifier taken by SetStatusInUse is given
  // back by hand.
  image.ReleaseImage();
  LocalSave::ReleaseLSId(id);
}

}  // namespace

namespace {

// Works below a root of its own: the environment variable moves it into the temp directory, and
// the levels root, application and image do not exist until CreateImage makes them, each open to
// the owner only.
TEST(HLMLocalSaveSettingsCoordinator, NamesRootAndDeletionStayInsideTheApplicationRoot)
{
  kostest::TempDir dir;
  ::setenv("KOS_LOCALSAVE_ROOT", dir.File("root").c_str(), 1);
  HLMLocalSaveSettingsCoordinator::SetProcessNameForTest("my_app");
  HLMSysTimeOfDay fixed;
  KOSTime::Parts parts;
  // Second 59 is chosen so that one second more has to carry into the minute.
  parts.year = 2026, parts.month = 3, parts.day = 4, parts.hour = 5, parts.minute = 6, parts.second = 59;
  KOSTime at;
  ASSERT_EQ(KOSTime::FromParts(KOSTime::Local, parts, at), S_OK);
  fixed.tv_sec = at.GetSeconds();
  // With the clock standing still, both calls below ask for the same name. The second finds 5_6_59
  // taken and moves on to 5_7_0; the parts are written without leading zeros.
  KOSSysSetFixedTimeOfDay(&fixed);
  // Two objects are used, so the clash cannot be settled by something one coordinator remembers.
  HLMLocalSaveSettingsCoordinator one, other;
  KOSUnicodeString first, second;
  EXPECT_EQ(one.CreateImage(first), S_OK);
  EXPECT_EQ(other.CreateImage(second), S_OK);
  KOSSysSetFixedTimeOfDay(nullptr);
  const std::string root = dir.File("root") + "/my_app";
  EXPECT_EQ(first.ConvertToUTF8(), root + "/my_app_2026_3_4_5_6_59");
  EXPECT_EQ(second.ConvertToUTF8(), root + "/my_app_2026_3_4_5_7_0") << "one second later, never the same name";
  for (const std::string& path : {dir.File("root"), root, first.ConvertToUTF8()})
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << path;
  EXPECT_EQ(one.GetProcessName().ConvertToUTF8(), "my_app");

  // The link leads to a real directory, so a listing that followed links would count it as an
  // image.
  ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/link").c_str()), 0);
  ASSERT_TRUE(WriteFile(root + "/file", "x"));
  KOSListValKOSUnicodeString list;
  EXPECT_EQ(one.GetImageList(list), S_OK);
  // Fatal, because the next two lines index the list.
  ASSERT_EQ(list.Size(), 2) << "directories only, no link";
  EXPECT_EQ(list[0], first);
  EXPECT_EQ(list[1], second);

  EXPECT_EQ(one.SelectImage(first), S_OK);
  // A link cannot be selected, since the session would then work outside the root. Deleting it
  // further down is allowed and removes just the link.
  EXPECT_EQ(one.SelectImage(KOSUnicodeString(root + "/link")), E_INVALIDARG);
  EXPECT_EQ(one.DeleteImage(KOSUnicodeString(dir.path())), E_INVALIDARG) << "outside the application root";
  // This path begins with the root but names its parent, so comparing the start of the text would
  // not be enough.
  EXPECT_EQ(one.DeleteImage(KOSUnicodeString(root + "/..")), E_INVALIDARG);
  EXPECT_EQ(one.DeleteImage(KOSUnicodeString(root + "/link")), S_OK);
  EXPECT_TRUE(fs::is_directory(dir.path())) << "the link went, not what it points at";
  EXPECT_EQ(one.DeleteImage(first), S_OK);
  // An image that is already gone counts as deleted, so a caller may repeat the deletion.
  EXPECT_EQ(one.DeleteImage(first), S_OK) << "gone already";
  EXPECT_FALSE(fs::exists(first.ConvertToUTF8()));
  ::unsetenv("KOS_LOCALSAVE_ROOT");
  // The process name and the root variable outlive this test, so both are reset for the ones that
  // follow.
  HLMLocalSaveSettingsCoordinator::SetProcessNameForTest("");
}

}  // namespace
