/*
 * Checks the commit journal db.dat and the actions that create, fill and empty a session image
 * directory. WriteTransaction appends one line per commit, and Journal reads them back into three
 * parallel lists that Rows joins into one string for comparison. The directory manager is driven
 * on files laid out by MakeSession, and its actions leave their trace in transacdata.txt inside
 * the image. Most of these tests let the manager go out of scope before they read that log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSQvxLocalSaveDbDatFileManager.h"
#include "KOSQvxLocalSaveFilesDirManager.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kostest::ReadFile;
using kostest::WriteFile;

struct Journal {
  // Index i in the three lists describes one journal line, so they must stay equally long; Rows
  // checks this before it indexes them.
  KOSListValKOSUnicodeString names, statuses, previous;
  HRESULT Read(const std::string& iDirectory)
  {
    return KOSQvxLocalSaveDbDatFileManager(iDirectory.c_str()).ReadDBFile(names, statuses, previous);
  }
  std::string Rows() const
  {
    EXPECT_EQ(names.Size(), statuses.Size());
    EXPECT_EQ(names.Size(), previous.Size());
    std::string out;
    for (int i = 0; i < names.Size(); ++i)
      out += names[i].ConvertToUTF8() + "," + statuses[i].ConvertToUTF8() + "," + previous[i].ConvertToUTF8() + ";";
    return out;
  }
};

TEST(KOSQvxLocalSaveDbDatFileManager, CommitLinesAndModes)
{
  kostest::TempDir dir;
  KOSQvxLocalSaveDbDatFileManager journal(dir.path().c_str());
  EXPECT_FALSE(journal.HasDBFile());
  Journal none;
  EXPECT_EQ(none.Read(dir.path()), E_FAIL);
  // Neither 0 nor 4 is one of the modes accepted below, and a refused first commit must not even
  // create the file.
  for (int mode : {0, 4}) {
    EXPECT_EQ(journal.WriteTransaction("T1", "", static_cast<LocalSaveTransaction::Mode>(mode)), E_FAIL);
    EXPECT_FALSE(journal.HasDBFile()) << mode;
  }
  EXPECT_EQ(journal.WriteTransaction("T1", "", LocalSaveTransaction::Valid), S_OK);
  // A line is name, status letter and previous name, each closed by a bar. The first commit has no
  // predecessor, which leaves two bars side by side.
  EXPECT_EQ(ReadFile(dir.File("db.dat")), "T1|V||\n");
  EXPECT_EQ(journal.WriteTransaction("T2", "T1", LocalSaveTransaction::Valid), S_OK);
  EXPECT_EQ(journal.WriteTransaction("T3", "T2", LocalSaveTransaction::Broken), S_OK);
  EXPECT_EQ(journal.WriteTransaction("M4", "T3", LocalSaveTransaction::Merged), S_OK);
  EXPECT_EQ(ReadFile(dir.File("db.dat")), "T1|V||\nT2|V|T1|\nT3|B|T2|\nM4|M|T3|\n");
  EXPECT_EQ(fs::status(dir.File("db.dat")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(journal.HasDBFile());
  EXPECT_TRUE(KOSQvxLocalSaveDbDatFileManager::IsDBFile(QvxDirectoryEntry(dir.File("db.dat").c_str())));
  EXPECT_TRUE(KOSQvxLocalSaveDbDatFileManager::IsTransactionBroken("B"));
  EXPECT_FALSE(KOSQvxLocalSaveDbDatFileManager::IsTransactionBroken("V"));

  Journal read;
  EXPECT_EQ(read.Read(dir.path()), S_OK);
  EXPECT_EQ(read.Rows(), "T1,V,;T2,V,T1;T3,B,T2;M4,M,T3;");

  // Names that would corrupt a line, or not fit one, are refused and nothing is written.
  const std::string before = ReadFile(dir.File("db.dat"));
  // A bar would split a field, a line feed would end the line, and the explicit length 3 keeps the
  // NUL inside the third name. The last name is too long: 58 characters with T1 as predecessor
  // make a line of 65 bytes, while the two names of 28 accepted below make 61.
  for (const KOSUnicodeString& bad : {KOSUnicodeString("a|b"), KOSUnicodeString("a\nb"),
                                      KOSUnicodeString(std::u16string(u"a\0b", 3)), KOSUnicodeString(std::string(58, 'n'))})
    EXPECT_EQ(journal.WriteTransaction(bad, "T1", LocalSaveTransaction::Valid), E_INVALIDARG);
  EXPECT_EQ(journal.WriteTransaction("T1", "a|b", LocalSaveTransaction::Valid), E_INVALIDARG);
  EXPECT_EQ(ReadFile(dir.File("db.dat")), before);
  EXPECT_EQ(journal.WriteTransaction(std::string(28, 'n'), std::string(28, 'p'), LocalSaveTransaction::Valid), S_OK);
}

TEST(KOSQvxLocalSaveDbDatFileManager, EmptyAndDamagedJournals)
{
  kostest::TempDir dir;
  // An existing file without usable lines gives S_FALSE, unlike a missing one, which gives E_FAIL.
  // Damage costs at most the line it is in: a one-character line is dropped, a line without bars
  // becomes a name with two empty fields, and fields after the third are ignored. Each byte that
  // is not UTF-8 turns into U+FFFD, and the explicit count of 24 carries that content past its
  // NUL.
  const struct {
    std::string content;
    HRESULT hr;
    std::string rows;
  } cases[] = {
      {"", S_FALSE, ""},
      {"\n\nx\n", S_FALSE, ""},
      {"T1|V||\nT2|V|T1|\nT3|V|T", S_OK, "T1,V,;T2,V,T1;T3,V,T;"},  // the last line cut mid-append
      {"T1|V||\nno separator\nT2|V|T1|\n", S_OK, "T1,V,;no separator,,;T2,V,T1;"},
      {"T1|V|prev|extra|more|\n", S_OK, "T1,V,prev;"},
      {std::string("T1|V||\n\x01\xff\xfe|\0|z|\nT2|B|T1|\n", 24), S_OK,
       "T1,V,;\x01\xEF\xBF\xBD\xEF\xBF\xBD," + std::string(1, '\0') + ",z;T2,B,T1;"},
      {std::string(200, 'L') + "|V|p|\nT2|V|T1|\n", S_OK, std::string(200, 'L') + ",V,p;T2,V,T1;"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(dir.File("db.dat"), c.content));
    Journal read;
    EXPECT_EQ(read.Read(dir.path()), c.hr) << c.content;
    EXPECT_EQ(read.Rows(), c.rows) << c.content;
    // Reading must not repair or shorten a damaged journal.
    EXPECT_EQ(ReadFile(dir.File("db.dat")), c.content);
  }
}

// A failed ASSERT in here returns from this helper only; the calling test goes on and fails at its
// later checks.
void MakeSession(const std::string& iDirectory, bool iWithSnap)
{
  fs::create_directories(iDirectory);
  ASSERT_TRUE(WriteFile(iDirectory + "/men.tos", "tos"));
  if (iWithSnap) ASSERT_TRUE(WriteFile(iDirectory + "/snap.jpg", "jpg"));
  ASSERT_TRUE(WriteFile(iDirectory + "/editors", "ed"));
  ASSERT_TRUE(WriteFile(iDirectory + "/editors.infra", "infra"));
}

TEST(KOSQvxLocalSaveFilesDirManager, CopyWithoutPreview)
{
  kostest::TempDir dir;
  const std::string image = dir.File("image");
  MakeSession(image, false);
  const std::string transaction = image + "/T1";
  KOSQvxLocalSaveIsLogData isLog;
  isLog._status = 3;
  {
    KOSQvxLocalSaveFilesDirManager manager(image.c_str());
    EXPECT_EQ(manager.CreateTransaction(transaction.c_str()), S_OK);
    // The target already holds a longer men.tos, so a copy that did not cut the old file would
    // leave its tail behind.
    ASSERT_TRUE(WriteFile(transaction + "/men.tos", "an older, longer copy"));
    EXPECT_EQ(manager.CopyLocalSaveFiles(transaction.c_str(), isLog), S_OK);
  }
  EXPECT_EQ(ReadFile(transaction + "/men.tos"), "tos");
  // A session without a preview is lawful: the copy succeeds and makes no empty snap.jpg.
  EXPECT_FALSE(fs::exists(transaction + "/snap.jpg"));
  EXPECT_EQ(ReadFile(transaction + "/editors"), "ed");
  EXPECT_EQ(ReadFile(transaction + "/editors.infra"), "infra");
  EXPECT_EQ(ReadFile(transaction + "/is.log"), isLog.BuildText().ConvertToUTF8());
  EXPECT_EQ(ReadFile(image + "/transacdata.txt"), "CT:T1:");
}

TEST(KOSQvxLocalSaveFilesDirManager, UndeletablePreviewStopsTheDeletion)
{
  kostest::TempDir dir;
  const std::string image = dir.File("image");
  MakeSession(image, false);
  // A directory with a pinned file takes the place of the preview, so even a recursive removal
  // fails there.
  fs::create_directory(image + "/snap.jpg");
  ASSERT_TRUE(WriteFile(image + "/snap.jpg/pinned", "x"));
  if (!kostest::Pin(image + "/snap.jpg/pinned", true)) GTEST_SKIP() << "no file can be made undeletable here";
  HRESULT deleted;
  {
    KOSQvxLocalSaveFilesDirManager manager(image.c_str());
    deleted = manager.DeleteLocalSaveFiles();
  }
  // The pin comes off before the checks, since the remove_all further down needs the file to be
  // deletable.
  ASSERT_TRUE(kostest::Pin(image + "/snap.jpg/pinned", false));
  EXPECT_TRUE(FAILED(deleted));
  // What is gone and what is left shows the order: men.tos goes first, the preview stops the run,
  // and both editors files stay.
  EXPECT_FALSE(fs::exists(image + "/men.tos"));
  EXPECT_TRUE(fs::exists(image + "/editors"));
  EXPECT_TRUE(fs::exists(image + "/editors.infra"));
  const std::string log = ReadFile(image + "/transacdata.txt");
  EXPECT_EQ(log, "\r\n[E] Delete failed " + image + "/snap.jpg\r\n");

  fs::remove_all(image + "/snap.jpg");
  KOSQvxLocalSaveFilesDirManager manager(image.c_str());
  // The second run succeeds although men.tos and snap.jpg are already gone, so a missing file does
  // not count as a failure and an interrupted deletion can be repeated.
  EXPECT_EQ(manager.DeleteLocalSaveFiles(), S_OK);
  EXPECT_FALSE(fs::exists(image + "/editors.infra"));
}

TEST(KOSQvxLocalSaveFilesDirManager, ActionsShareOneLog)
{
  kostest::TempDir dir;
  const std::string image = dir.File("image_2024");
  {
    KOSQvxLocalSaveFilesDirManager manager(image.c_str());
    EXPECT_EQ(manager.CreateNewImage(), S_OK);
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(manager.CreateTransaction((image + "/T1").c_str()), S_OK);
    EXPECT_EQ(manager.DeleteTransaction(QvxDirectoryEntry((image + "/T1").c_str())), S_OK);
    // Deleting a transaction that is not there gives S_FALSE but is logged all the same, hence
    // DT:T1: twice below.
    EXPECT_EQ(manager.DeleteTransaction(QvxDirectoryEntry((image + "/T1").c_str())), S_FALSE);
  }
  // CI carries the full image path, CT and DT only the last part of the transaction's path.
  EXPECT_EQ(ReadFile(image + "/transacdata.txt"), "CI:" + image + ":CT:T1:DT:T1:DT:T1:");
  EXPECT_EQ(fs::status(image + "/transacdata.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the last directory is created; with its parent missing the call gives -1.
  KOSQvxLocalSaveFilesDirManager nested((dir.File("missing/image")).c_str());
  EXPECT_EQ(nested.CreateNewImage(), static_cast<HRESULT>(-1));
}

}  // namespace
