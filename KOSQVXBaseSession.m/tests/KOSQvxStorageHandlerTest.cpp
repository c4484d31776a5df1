/*
 * Drives root, child and stream handlers over real storage files in a temporary directory. A root
 * takes a process-wide lock that is freed when the handler that took it goes, or at once if the
 * file cannot be opened. While it is held, a second root on the same thread is refused and one on
 * another thread waits. Handlers are reference counted and released by hand, leaf first. Logged
 * failures are checked by counting assertion reports before and after a call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "KOSQvxStorageHandler.h"
#include "KOSSysLog.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// Assertion reports holding iText written to the error log so far.
int Reports(const std::string& iText)
{
  // The whole log is read again at each call and the count is cumulative, so callers compare
  // against a count taken beforehand, as in unable + 1.
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(">> ASSERT ON ") != std::string::npos && line.find(iText) != std::string::npos) ++n;
  return n;
}

// Create mode is for the first opening of a file here. Plain write mode serves children, streams
// and the reopening of a file whose content must survive.
constexpr unsigned long kCreateMode = KOSStorage::kReadWrite | KOSStorage::kCreate;
constexpr unsigned long kWriteMode = KOSStorage::kReadWrite;

std::string ReadStream(KOSQvxStorageHandler* iRoot, const std::string& iName)
{
  KOSQvxStreamHandler* stream = iRoot->OpenStream(iName, KOSStorage::kRead);
  // A marker rather than an empty string, so that a stream that cannot be opened is not mistaken
  // for one without bytes.
  if (!stream) return "<none>";
  // At most 64 bytes are read, enough for the texts used here, of which the longest has 13; the
  // result is cut to the number actually read.
  std::string bytes(64, '\0');
  unsigned int got = 0;
  EXPECT_EQ(stream->Read(bytes.data(), static_cast<unsigned>(bytes.size()), &got), S_OK);
  stream->Release();
  return bytes.substr(0, got);
}

}  // namespace

TEST(KOSQvxStorageHandler, UnopenableRootFailsEveryOperationAndFreesTheLock)
{
  kostest::TempDir dir;
  const int unable = Reports("Unable to open the given storage.");
  const int empty = Reports("Empty storage.");
  // The directory "missing" is never created, so the file below it cannot be opened. The
  // constructor still yields a usable object, only with no storage behind it.
  auto* root = new KOSQvxStorageHandler(dir.File("missing/x.stg"), KOSStorage::kRead, true);
  EXPECT_EQ(Reports("Unable to open the given storage."), unable + 1);
  EXPECT_EQ(root->GetStorage(), nullptr);
  EXPECT_FALSE(root->HoldsProcessLock());
  EXPECT_EQ(root->Commit(), E_UNEXPECTED);
  EXPECT_FALSE(root->HasStream("s"));
  EXPECT_EQ(root->OpenStorage("c", kWriteMode, true), nullptr);
  EXPECT_EQ(root->OpenStream("s", kWriteMode), nullptr);
  // Commit, HasStream, OpenStorage and OpenStream report once each, which makes four; GetStorage
  // and HoldsProcessLock report nothing.
  EXPECT_EQ(Reports("Empty storage."), empty + 4);
  // The lock is free while the failed handler lives: this thread gets a root.
  auto* other = new KOSQvxStorageHandler(dir.File("ok.stg"), kCreateMode, true);
  EXPECT_NE(other->GetStorage(), nullptr);
  other->Release();
  root->Release();
}

TEST(KOSQvxStorageHandler, StreamsAppendAndReachTheFileLeafFirst)
{
  kostest::TempDir dir;
  const std::string path = dir.File("h.stg");
  auto* root = new KOSQvxStorageHandler(path, kCreateMode, true);
  ASSERT_NE(root->GetStorage(), nullptr);
  KOSQvxStorageHandler* child = root->OpenStorage("a", kWriteMode, true);
  ASSERT_NE(child, nullptr);
  KOSQvxStreamHandler* stream = child->OpenStream("t", kWriteMode);
  ASSERT_NE(stream, nullptr);
  unsigned int count = 0;
  ASSERT_EQ(stream->Append("0123456789", 10, &count), S_OK);  // at 0
  EXPECT_EQ(count, 10u);
  ASSERT_EQ(stream->Append("abc", 3, &count), S_OK);  // at 10
  KOSQvxStreamHandler* other = root->OpenStream("b", kWriteMode);
  ASSERT_NE(other, nullptr);
  other->Release();
  EXPECT_FALSE(root->HasStream("a"));  // a storage
  EXPECT_TRUE(root->HasStream("b"));
  EXPECT_FALSE(root->HasStream("t"));  // one level down

  // Released leaf first, without an explicit commit: the bytes are in the
  // file for another process once the root is gone.
  stream->Release();
  child->Release();
  root->Release();
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_storage_probe"), {"dump", path});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // The 13 is the length in bytes: 10 from the first Append and 3 from the second, which would be
  // lower had the second one overwritten the first.
  EXPECT_NE(r.out.find("a/t\t2\t13\t"), std::string::npos) << r.out;

  root = new KOSQvxStorageHandler(path, kWriteMode, true);  // a write open keeps the file
  child = root->OpenStorage("a", kWriteMode, true);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(ReadStream(child, "t"), "0123456789abc");
  child->Release();
  root->Release();
}

TEST(KOSQvxStorageHandler, StreamsOfFourGiBAreNotAppendedTo)
{
  kostest::TempDir dir;
  auto* root = new KOSQvxStorageHandler(dir.File("big.stg"), kCreateMode, true);
  KOSQvxStreamHandler* stream = root->OpenStream("s", kWriteMode);
  ASSERT_NE(stream, nullptr);
  // The size is widened to 64 bits before the shift because 4 << 30 does not fit an int. The
  // result, 4294967296, is one more than a 32-bit unsigned offset can hold.
  ASSERT_EQ(stream->GetStream()->SetSize(std::uint64_t(4) << 30), S_OK);
  const int big = Reports("Your stream is too big !");
  EXPECT_EQ(stream->Append("x", 1, nullptr), E_FAIL);
  EXPECT_EQ(Reports("Your stream is too big !"), big + 1);
  ASSERT_EQ(stream->GetStream()->SetSize(0), S_OK);  // nothing of that size is committed
  stream->Release();
  root->Release();
}

TEST(KOSQvxStorageHandler, CopiesShareTheStorageAndNeverOwnTheLock)
{
  kostest::TempDir dir;
  const std::string path = dir.File("c.stg");
  auto* root = new KOSQvxStorageHandler(path, kCreateMode, true);
  ASSERT_TRUE(root->HoldsProcessLock());
  auto* copy = new KOSQvxStorageHandler(*root);
  // The refusal comes at once instead of a wait, which could never end because this same thread
  // holds the lock. The empty handler is then filled by the assignment below.
  auto* assigned = new KOSQvxStorageHandler(dir.File("other.stg"), kCreateMode, true);  // refused: same thread
  EXPECT_EQ(assigned->GetStorage(), nullptr);
  *assigned = *root;
  EXPECT_FALSE(copy->HoldsProcessLock());
  EXPECT_EQ(copy->GetStorage(), root->GetStorage());
  EXPECT_EQ(assigned->GetStorage(), root->GetStorage());
  KOSQvxStreamHandler* stream = copy->OpenStream("s", kWriteMode);
  ASSERT_NE(stream, nullptr);
  stream->Write("xy", 2, nullptr);
  stream->Release();
  copy->Release();
  root->Release();  // the lock goes with the handler that took it
  // This root opens while assigned still keeps c.stg open, which shows that the lock follows its
  // owner and not the lifetime of the shared storage.
  auto* next = new KOSQvxStorageHandler(dir.File("next.stg"), kCreateMode, true);
  EXPECT_NE(next->GetStorage(), nullptr);
  next->Release();
  EXPECT_EQ(ReadStream(assigned, "s"), "xy");  // still open through the last copy
  assigned->Release();  // closes the storage: the file is free for a writer
  KOSStorage* again = nullptr;
  ASSERT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kWrite, again, KOSStorage::kKeepContent), S_OK);
  again->Close(0);
}

// Roots on several threads never overlap: each waits for the one before.
TEST(KOSQvxStorageHandler, RootsOnSeveralThreadsTakeTurns)
{
  kostest::TempDir dir;
  std::atomic<int> live{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads make 20 roots each, 80 in all. Every thread has a file of its own, so only
      // the process lock can make them wait for each other.
      for (int i = 0; i < 20; ++i) {
        auto* root = new KOSQvxStorageHandler(dir.File("t" + std::to_string(t) + ".stg"), kCreateMode, true);
        // fetch_add returns the value before the addition, so anything but 0 means another root
        // was alive. A root without storage is counted in the same total.
        if (live.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (!root->GetStorage()) overlaps.fetch_add(1);
        KOSQvxStreamHandler* stream = root->OpenStream("s", kWriteMode);
        if (stream) stream->Release();
        // The count must drop before Release: once the lock is free another thread may get its
        // root and count it, and a later decrement would show an overlap that never happened.
        live.fetch_sub(1);
        root->Release();
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
}
