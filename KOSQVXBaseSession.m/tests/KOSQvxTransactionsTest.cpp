/*
 * Checks local save transactions on real directories: how commits append to the journal "db.dat",
 * which names are refused, which transactions are offered for restore, and what a single
 * transaction object answers. The manager tests wrap a directory in an Image, drive the manager
 * queried from it, and compare return codes as well as files. MakeTransaction writes the disk side
 * of a transaction, and Names flattens a restore list into one string, so order, names and
 * statuses are compared at once. The record manager's mode is shared state, set before a listing
 * and unset after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSQVXUnicodeStringHTab.h"
#include "KOSQvxFileTransactionMerger.h"
#include "KOSQvxLocalSaveImage.h"
#include "KOSQvxLocalSaveTransactionManager.h"
#include "KOSQvxSessionHolders.h"
#include "KOSSessionTestSupport.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kostest::ReadFile;
using kostest::WriteFile;

// A session image object on a directory, with its transactions manager.
struct Image {
  // The manager is queried from object, which works because object is declared first and so is
  // already built; swapping the two fields would query an empty holder.
  explicit Image(const std::string& iPath)
      : object(new KOSQvxLocalSaveImage(iPath.c_str())), manager(KOSIQvxTransactionsManager_var::Query(object.get()))
  {
  }
  KOSQvxSessionImageDescriptor_var object;  // holds the image
  KOSIQvxTransactionsManager_var manager;
  KOSQvxLocalSaveImage& image() { return *static_cast<KOSQvxLocalSaveImage*>(object.get()); }
};

// A transaction directory with its session files and an "is.log" copy.
void MakeTransaction(const std::string& iImage, const std::string& iName, int iStatus, int iValidity1, int iValidity2,
                     bool iWithTos = true)
{
  const std::string dir = iImage + "/" + iName;
  fs::create_directories(dir);
  if (iWithTos) {
    // A failed ASSERT leaves just this helper: the failure is recorded, but the caller goes on
    // with an incomplete fixture.
    ASSERT_TRUE(WriteFile(dir + "/men.tos", "tos of " + iName));
  }
  KOSQvxLocalSaveIsLogData isLog;
  isLog._status = iStatus;
  isLog._valid = 1;
  isLog._validity1 = iValidity1;
  isLog._validity2 = iValidity2;
  isLog._name = iName.c_str();
  ASSERT_EQ(isLog.WriteToDirectory(dir.c_str()), S_OK);
}

// The transaction names of a list, the image as "image"; releases the entries.
std::string Names(KOSListPtrKOSQvxSessionImageDescriptor& ioList)
{
  std::string out;
  for (KOSQvxSessionImageDescriptor* descriptor : ioList) {
    // An empty name marks the image itself. An image in status 4 followed by T6 in status 3 gives
    // "image/4 T6/3 ", trailing space included.
    const KOSUnicodeString name = descriptor->GetTransactionName();
    ImageType status;
    descriptor->GetImageStatus(status);
    out += (name.IsEmpty() ? std::string("image") : name.ConvertToUTF8()) + "/" + std::to_string(status) + " ";
    descriptor->Release();
  }
  // The references were given back in the loop, so the pointers must go as well before the list is
  // filled again.
  ioList.RemoveAll();
  return out;
}

TEST(KOSQvxLocalSaveTransactionManager, CommitsAndTheirJournalLines)
{
  kostest::TempDir dir;
  const std::string path = dir.File("app_2026_1_2_3_4_5");
  Image image(path);
  ASSERT_TRUE(image.manager);
  KOSUnicodeString base;
  EXPECT_EQ(image.manager->GetBasePath(base), S_FALSE);
  // Without an image directory nothing is journalled anywhere.
  EXPECT_EQ(image.manager->CommitWithState("T0", LocalSaveTransaction::Valid), E_UNEXPECTED);

  EXPECT_EQ(image.manager->NewFromPath(path.c_str()), S_FALSE);  // made, no journal yet
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(image.manager->LoadFromDescriptor(path.c_str()), E_UNEXPECTED);
  EXPECT_EQ(image.manager->GetBasePath(base), S_OK);
  EXPECT_EQ(base.ConvertToUTF8(), path);

  EXPECT_EQ(image.manager->CommitWithState("T1", LocalSaveTransaction::Valid), S_OK);
  // A line holds the name, a state letter and the previous name, each closed by a bar. The first
  // commit has no predecessor and leaves the third field empty.
  EXPECT_EQ(ReadFile(path + "/db.dat"), "T1|V||\n");
  EXPECT_EQ(image.manager->CommitWithState("T2", LocalSaveTransaction::Valid), S_OK);
  EXPECT_EQ(ReadFile(path + "/db.dat"), "T1|V||\nT2|V|T1|\n");
  EXPECT_EQ(image.manager->GetCurrentTransactionName().value().ConvertToUTF8(), "T2");
  EXPECT_EQ(image.manager->GetPreviousTransactionName().value().ConvertToUTF8(), "T1");
  EXPECT_TRUE(image.manager->IsCurrentTransactionValid());
  // The image now points at the current transaction's directory.
  KOSUnicodeString tos;
  EXPECT_EQ(image.image().GetTOSFilePath(tos), S_FALSE);
  EXPECT_EQ(tos.ConvertToUTF8(), path + "/T2/men.tos");
  EXPECT_EQ(image.manager->NewFromPath(path.c_str()), S_OK);

  // A journal that cannot be appended to keeps the names and the mode.
  fs::remove(path + "/db.dat");
  // A directory of that name makes opening the journal for appending fail even for root, which
  // taking away write permission would not do.
  fs::create_directory(path + "/db.dat");
  // Passing Broken makes the checks below sharp: had the call taken over its arguments before
  // writing the line, T3 would be current and the validity would turn false.
  EXPECT_EQ(image.manager->CommitWithState("T3", LocalSaveTransaction::Broken), E_FAIL);
  EXPECT_EQ(kossession::LogLinesEndingWith("LOCALSAVE005: Could not write transaction to db.dat, local save is broken"),
            1);
  EXPECT_EQ(image.manager->GetCurrentTransactionName().value().ConvertToUTF8(), "T2");
  EXPECT_EQ(image.manager->GetPreviousTransactionName().value().ConvertToUTF8(), "T1");
  EXPECT_TRUE(image.manager->IsCurrentTransactionValid());

  image.manager->ResetTransactionNames();
  EXPECT_FALSE(image.manager->GetCurrentTransactionName());
  EXPECT_FALSE(image.manager->IsCurrentTransactionValid());
  // A merged name lands in the previous slot, and validity comes back although the reset had just
  // cleared it.
  EXPECT_EQ(image.manager->SetMergedTransactionName("M5_1"), S_OK);
  EXPECT_EQ(image.manager->GetPreviousTransactionName().value().ConvertToUTF8(), "M5_1");
  EXPECT_TRUE(image.manager->IsCurrentTransactionValid());

  KOSUnicodeString site;
  EXPECT_EQ(image.manager->GetVaultSite(site), S_OK);
  EXPECT_EQ(site.ConvertToUTF8(), "LocalVaultPXn");
}

TEST(KOSQvxLocalSaveTransactionManager, NamesThatAreNotOnePlainComponentAreRefused)
{
  kostest::TempDir dir;
  const std::string path = dir.File("image");
  Image image(path);
  ASSERT_EQ(image.manager->NewFromPath(path.c_str()), S_FALSE);
  ASSERT_EQ(image.manager->CommitWithState("T1", LocalSaveTransaction::Valid), S_OK);
  // The snapshot holds paths only. A changed file would not show in it, which is why "db.dat" is
  // read separately after the loop.
  const auto entries = [&] {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) out += e.path().string() + ";";
    return out;
  };
  const std::string before = entries();
  // The empty name and those with dots or slashes do not name one directory straight under the
  // image. "a|b" would add a field to a journal line, and "a\nb" would cut one line into two.
  for (const KOSUnicodeString& bad : {KOSUnicodeString(""), KOSUnicodeString("."), KOSUnicodeString(".."),
                                      KOSUnicodeString("../x"), KOSUnicodeString("/abs"), KOSUnicodeString("a/b"),
                                      KOSUnicodeString("a|b"), KOSUnicodeString("a\nb")}) {
    const std::string shown = bad.ConvertToUTF8();
    EXPECT_EQ(image.manager->CommitWithState(bad, LocalSaveTransaction::Valid), E_INVALIDARG) << shown;
    EXPECT_EQ(image.manager->SetCurrentTransactionName(bad, LocalSaveTransaction::Valid), E_INVALIDARG) << shown;
    EXPECT_EQ(image.manager->SetMergedTransactionName(bad), E_INVALIDARG) << shown;
    KOSQvxFileTransactionMerger merger(path.c_str(), {bad}, image.image().GetIsLogData());
    KOSQvxTransactionMerges merges;
    KOSUnicodeString merged;
    EXPECT_EQ(merger.MergeAndGetMerges(merges, merged), E_INVALIDARG) << shown;
    // A transaction object of such a name has no path.
    KOSQvxSessionImageDescriptor_var transaction(new KOSQvxLocalSaveTransaction(&image.image(), bad));
    KOSUnicodeString tos;
    EXPECT_EQ(static_cast<KOSQvxLocalSaveTransaction*>(transaction.get())->GetTOSFilePath(tos), E_INVALIDARG);
    EXPECT_EQ(static_cast<KOSQvxLocalSaveTransaction*>(transaction.get())->Load(), E_INVALIDARG);
  }
  EXPECT_EQ(ReadFile(path + "/db.dat"), "T1|V||\n");
  EXPECT_EQ(image.manager->GetCurrentTransactionName().value().ConvertToUTF8(), "T1");
  EXPECT_EQ(entries(), before);
}

// Lists the fixture's transactions in one maintenance mode.
std::string ListInMode(int iMode)
{
  // Each call builds its own directory, so the "men.tos" removed further down is there again for
  // the next mode.
  kostest::TempDir dir;
  const std::string path = dir.File("image");
  fs::create_directories(path);
  EXPECT_TRUE(WriteFile(path + "/men.tos", "image tos"));
  EXPECT_TRUE(WriteFile(path + "/is.log", "held by the session"));
  EXPECT_TRUE(WriteFile(path + "/db.dat",
                        "T1|V||\nT2|B|T1|\nT3|V|T1|\nT4|V|T3|\nT5|V|T4|\nT6|V|T5|\nT7|V|T6|\n"));
  MakeTransaction(path, "T1", 3, 1, 1);
  MakeTransaction(path, "T2", 3, 1, 1);         // broken line: left out
  MakeTransaction(path, "T3", 3, 1, 1, false);  // no "men.tos": does not load
  MakeTransaction(path, "T4", 3, 1, 1);
  MakeTransaction(path, "T5", 1, 1, 1);         // not a restorable copy
  MakeTransaction(path, "T6", 3, 2, 3);
  MakeTransaction(path, "T7", 1, 1, 0);         // the last one: usable offline only
  if (iMode) {
    EXPECT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", iMode), S_OK);
  }
  Image image(path);
  // This status prints as 4 in the expected strings, and it is the one T7 takes over offline.
  image.image().SetStatus(ImageType_InUse);
  EXPECT_EQ(image.manager->LoadFromDescriptor(path.c_str()), S_OK);
  KOSListPtrKOSQvxSessionImageDescriptor list;
  EXPECT_EQ(image.manager->GetListTransactionsToRestore(list), S_OK);
  std::string names = Names(list);
  // A new image loads without any file.
  fs::remove(path + "/men.tos");
  // Without its "men.tos" an image in use drops out of the list, while the transactions, which
  // have files of their own, stay.
  EXPECT_EQ(image.manager->GetListTransactionsToRestore(list), S_OK);
  names += "| " + Names(list);
  image.image().SetStatus(ImageType_New);
  EXPECT_EQ(image.manager->GetListTransactionsToRestore(list), S_OK);
  names += "| " + Names(list);
  // The coordinator's record manager outlives this function; left set, its mode would carry over
  // into the next call or test.
  QvxSessionCoordinatorInstance::UnsetRecordManager();
  return names;
}

TEST(KOSQvxLocalSaveTransactionManager, ListsTheImageThenTheRestorableTransactionsNewestFirst)
{
  // Going back through the journal, T7 and T5 fall out for status 1, T3 for its missing file and
  // T2 for its B line, which leaves T6, T4 and T1. The three parts between bars are the lists with
  // the image's "men.tos", without it, and as a new image.
  EXPECT_EQ(ListInMode(5), "image/4 T6/3 T4/3 T1/3 | T6/3 T4/3 T1/3 | image/0 T6/3 T4/3 T1/3 ");
  // Offline the last transaction is usable and takes the image's status.
  EXPECT_EQ(ListInMode(6), "image/4 T7/4 T6/3 T4/3 T1/3 | T7/4 T6/3 T4/3 T1/3 | image/0 T7/0 T6/3 T4/3 T1/3 ");
}

TEST(KOSQvxLocalSaveTransactionManager, AnImageWithoutRestorableTransactions)
{
  kostest::TempDir dir;
  const std::string path = dir.File("image");
  // Called on the parent directory, the helper builds the image directory itself, with its own
  // "men.tos" and "is.log".
  MakeTransaction(dir.path(), "image", 1, 0, 0);
  ASSERT_TRUE(WriteFile(path + "/db.dat", "T1|V||\n"));
  MakeTransaction(path, "T1", 1, 0, 0);
  ASSERT_EQ(QvxSessionCoordinatorInstance::InitRecordManager("", 5), S_OK);
  Image image(path);
  EXPECT_EQ(image.manager->LoadFromDescriptor(path.c_str()), S_FALSE);
  KOSListPtrKOSQvxSessionImageDescriptor list;
  EXPECT_EQ(image.manager->GetListTransactionsToRestore(list), S_OK);
  // T1 has status 1, and mode 5 makes no exception for the last transaction, so the image stands
  // alone. It is reported as 5, not as the 1 in its "is.log".
  EXPECT_EQ(Names(list), "image/5 ");
  QvxSessionCoordinatorInstance::UnsetRecordManager();
}

TEST(KOSQvxLocalSaveTransaction, DescriptorSlots)
{
  kostest::TempDir dir;
  const std::string path = dir.File("image");
  fs::create_directories(path + "/T1");
  Image image(path);
  KOSQvxSessionImageDescriptor_var holder(new KOSQvxLocalSaveTransaction(&image.image(), "T1"));
  auto& transaction = *static_cast<KOSQvxLocalSaveTransaction*>(holder.get());

  using Slot = HRESULT (*)(KOSQvxLocalSaveTransaction&, KOSUnicodeString&);
  // Lambdas without captures convert to plain function pointers, so one loop can run the same
  // checks on each path method.
  const struct {
    const char* file;
    Slot slot;
  } paths[] = {
      {"snap.jpg", [](KOSQvxLocalSaveTransaction& t, KOSUnicodeString& p) { return t.GetSessionPreviewFilePath(p); }},
      {"men.tos", [](KOSQvxLocalSaveTransaction& t, KOSUnicodeString& p) { return t.GetTOSFilePath(p); }},
      {"mem.ufo", [](KOSQvxLocalSaveTransaction& t, KOSUnicodeString& p) { return t.GetUFOFilePath(p); }},
      {"editors", [](KOSQvxLocalSaveTransaction& t, KOSUnicodeString& p) { return t.GetEditorsFilePath(p); }},
      {"editors.infra",
       [](KOSQvxLocalSaveTransaction& t, KOSUnicodeString& p) { return t.GetInfraEditorsFilePath(p); }},
  };
  for (const auto& p : paths) {
    KOSUnicodeString found;
    // A missing file gives S_FALSE, yet the path is filled in; the same call answers S_OK once the
    // file is written.
    EXPECT_EQ(p.slot(transaction, found), S_FALSE) << p.file;
    EXPECT_EQ(found.ConvertToUTF8(), path + "/T1/" + p.file);
    ASSERT_TRUE(WriteFile(path + "/T1/" + p.file, "x"));
    EXPECT_EQ(p.slot(transaction, found), S_OK) << p.file;
  }

  // The starting text shows that the transaction clears the argument instead of leaving it as it
  // was.
  KOSUnicodeString imagePath("left");
  EXPECT_EQ(transaction.GetImagePath(imagePath), S_FALSE);
  EXPECT_TRUE(imagePath.IsEmpty());
  EXPECT_EQ(image.image().GetImagePath(imagePath), S_OK);
  EXPECT_EQ(imagePath.ConvertToUTF8(), path);
  EXPECT_EQ(transaction.GetImage().get(), image.object.get());
  EXPECT_EQ(transaction.GetTransactionName().ConvertToUTF8(), "T1");
  EXPECT_EQ(transaction.Hibernate(), E_NOTIMPL);
  EXPECT_EQ(transaction.SetStatusInUse(), E_NOTIMPL);

  KOSQVXUnicodeStringHTab login(10);
  login.PutString("Authentification.User", "ann");
  login.PutString("Environment.ServerName", "srv");
  login.PutString("Security.Context", "ctx");
  login.PutString("Environment.ServerPort", "443");
  login.PutString("Other", "kept");
  // The login methods read this marshalled text. GetLoginParts picks four values by key, so the
  // order of the puts does not matter, while GetLoginInfos returns the whole table, "Other"
  // included, hence the size of 5.
  ASSERT_EQ(login.Marshall(transaction.GetIsLogData()._loginText), S_OK);
  KOSUnicodeString user, server, context, port;
  EXPECT_EQ(transaction.GetLoginParts(user, server, context, port), S_OK);
  EXPECT_EQ(user.ConvertToUTF8() + server.ConvertToUTF8() + context.ConvertToUTF8() + port.ConvertToUTF8(),
            "annsrvctx443");
  KOSQVXUnicodeStringHTab read(10);
  EXPECT_EQ(transaction.GetLoginInfos(read), S_OK);
  EXPECT_EQ(read.Size(), 5);

  KOSUuid id = KOSUuid::Null();
  EXPECT_EQ(transaction.GetLocalSaveId(id), S_FALSE);
  transaction.GetIsLogData()._localSaveId = KOSUuid::NewRandom();
  transaction.GetIsLogData()._hasId = 1;
  EXPECT_EQ(transaction.GetLocalSaveId(id), S_OK);
  EXPECT_EQ(id, transaction.GetIsLogData()._localSaveId);

  // Load reads the copy's "is.log" and its time.
  MakeTransaction(path, "T1", 3, 7, 8);
  // Status and name now come from disk: the 3 in "is.log" reads back as ImageType_RestorableCopy.
  EXPECT_EQ(transaction.Load(), S_OK);
  ImageType status;
  EXPECT_EQ(transaction.GetImageStatus(status), S_OK);
  EXPECT_EQ(status, ImageType_RestorableCopy);
  KOSUnicodeString name;
  EXPECT_EQ(transaction.GetName(name), S_OK);
  EXPECT_EQ(name.ConvertToUTF8(), "T1");
  EXPECT_TRUE(transaction.IsRestorable());
  KOSTime creation, modification;
  EXPECT_EQ(transaction.GetTimes(creation, modification), S_OK);
  struct stat st;
  ASSERT_EQ(::stat((path + "/T1/is.log").c_str(), &st), 0);
  EXPECT_EQ(modification.GetSeconds(), st.st_mtime);
}

TEST(KOSQvxLocalSaveTransaction, TransactionsOfOneNameAreOneSetMember)
{
  kostest::TempDir dir;
  Image image(dir.path());
  KOSQvxSessionImageDescriptor_var a(new KOSQvxLocalSaveTransaction(&image.image(), "T1"));
  KOSQvxSessionImageDescriptor_var b(new KOSQvxLocalSaveTransaction(&image.image(), "T1"));
  KOSQvxSessionImageDescriptor_var c(new KOSQvxLocalSaveTransaction(&image.image(), "T2"));
  // The set is filled with raw pointers. Declared after the holders, it is destroyed before them,
  // while they still keep the objects alive.
  KOSQvxLocalSaveTransactionSet set;
  for (const auto* holder : {&a, &b, &c}) set.insert(static_cast<KOSQvxLocalSaveTransaction*>(holder->get()));
  // Three distinct objects give two members, so under one image they are matched by name and not
  // by address.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.count(static_cast<KOSQvxLocalSaveTransaction*>(b.get())));
}

}  // namespace
