// The background tree copy on the real thread pool. The copies start on the
// main thread; a pool worker is free again only once the main thread has
// handled its last completion, which the main thread's own wait on a result
// does, as a host's main loop or WaitAllAsyncTasks would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSExitCallback.h"
#include "KOSIAsyncBGTask.h"
#include "KOSQvxBackgroundServices.h"
#include "KOSSysErrors.h"
#include "KOSTestTempDir.h"
#include "KOSTestTree.h"
#include "KOSUuid.h"

namespace {

namespace fs = std::filesystem;

KOSPlxSR<KOSQvxBackgroundResult> Start(const std::string& iSource, const std::string& iTarget)
{
  HLMSysPath source(iSource), target(iTarget);
  KOSPlxSR<KOSQvxBackgroundResult> result;
  // The check does not stop the test, so callers look at the result themselves before using it.
  EXPECT_EQ(S_OK, KOSQvxBackgroundServices().CopyDictionaryAsync(source, target, result));
  EXPECT_TRUE(result);
  return result;
}

// Copies and waits as a host does; the final code.
HRESULT Copy(const std::string& iSource, const std::string& iTarget)
{
  KOSPlxSR<KOSQvxBackgroundResult> result = Start(iSource, iTarget);
  if (!result) return E_UNEXPECTED;
  // Handles completions on the main thread until all tasks are done, so the wait below has nothing
  // left to wait for.
  EXPECT_EQ(S_OK, KOSAsyncTasksServices_NG().WaitAllAsyncTasks());
  // The completion can be waited for once per result; a second wait would give E_FAIL.
  EXPECT_EQ(S_OK, result->WaitForCompletion());
  EXPECT_TRUE(result->IsCompleted());
  return result->IsSuccess();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on.
void WriteFile(const std::string& iPath, const std::string& iBytes) { std::ofstream(iPath, std::ios::binary) << iBytes; }

// Both files hold the same bytes, read a block at a time.
bool SameBytes(const std::string& iOne, const std::string& iOther)
{
  std::ifstream one(iOne, std::ios::binary), other(iOther, std::ios::binary);
  if (!one || !other) return false;
  // Blocks of 1 MiB, so the 100 MB file is compared without being loaded whole.
  std::vector<char> a(1 << 20), b(1 << 20);
  for (;;) {
    one.read(a.data(), static_cast<std::streamsize>(a.size()));
    other.read(b.data(), static_cast<std::streamsize>(b.size()));
    // A short last block sets the stream's failure state but gcount still tells how much was read.
    // Different counts mean different lengths, and only the bytes just read are compared.
    if (one.gcount() != other.gcount() || !std::equal(a.begin(), a.begin() + one.gcount(), b.begin())) return false;
    // The counts are equal here, so zero means that both files ended together.
    if (one.gcount() == 0) return true;
  }
}

// Every link under iRoot with the text it holds.
std::map<std::string, std::string> LinksOf(const std::string& iRoot)
{
  std::map<std::string, std::string> links;
  // The iterator does not follow links to directories by default, so such a link is listed but
  // what lies behind it is not.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(iRoot))
    if (entry.is_symlink()) links[entry.path().lexically_relative(iRoot).string()] = fs::read_symlink(entry.path());
  return links;
}

std::string Hex(HRESULT iCode)
{
  // Eight digits and the closing zero fit easily. E_FAIL, for example, gives 80004005.
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

TEST(KOSQvxBackgroundServices, TheCopyTable)
{
  // 104857600 bytes, made once and captured by reference in the row that writes it.
  const std::string big(100u << 20, '\0');
  const struct Row {
    const char* what;
    // Called with an empty source directory and a filled directory outside it. A row may replace
    // the source altogether.
    std::function<void(const std::string& iFrom, const std::string& iOutside)> build;
    bool copies;  // else the source cannot be listed
  } rows[] = {
      {"an empty source", [](const std::string&, const std::string&) {}, true},
      {"files before and after subdirectories, three levels, empty subdirectories, a non-ASCII name",
       [](const std::string& iFrom, const std::string&) {
         // Creating "m/n/o" also makes the levels above it. "empty" and "m/n/hollow" get no files,
         // so they show that a directory is copied for its own sake.
         for (const char* d : {"m/n/o", "empty", "m/n/hollow", "k"}) fs::create_directories(iFrom + "/" + d);
         for (int i = 0; i < 12; ++i) WriteFile(iFrom + "/f" + std::to_string(i), "top " + std::to_string(i));
         WriteFile(iFrom + "/m/one", "1");
         // 70000 bytes is more than 64 KiB, so this file does not fit in one block of that size.
         WriteFile(iFrom + "/m/n/two", std::string(70000, '\x7f'));
         WriteFile(iFrom + "/m/n/o/three", "3");
         WriteFile(iFrom + "/k/Größe файл 名前.txt", "non-ASCII");
         WriteFile(iFrom + "/zz-after", "z");
       },
       true},
      {"symbolic links",
       [](const std::string& iFrom, const std::string& iOutside) {
         fs::create_directories(iFrom + "/sub");
         WriteFile(iFrom + "/sub/real", "real");
         // The outside directory really exists, so a copy that followed this link or the next
         // would bring its contents into the target.
         fs::create_symlink(iOutside + "/secret", iFrom + "/to-a-file-outside");
         fs::create_directory_symlink(iOutside, iFrom + "/sub/to-a-directory-outside");
         // The link has no target, so it can only be copied by its text.
         fs::create_symlink("nowhere", iFrom + "/dangling");
         fs::create_symlink("real", iFrom + "/sub/relative");
       },
       true},
      {"a 100 MB file", [&big](const std::string& iFrom, const std::string&) { WriteFile(iFrom + "/big", big); },
       true},
      {"a missing source", [](const std::string& iFrom, const std::string&) { fs::remove(iFrom); }, false},
      {"a source that is a file",
       [](const std::string& iFrom, const std::string&) {
         // The source already exists as an empty directory and has to go before something else can
         // take its name.
         fs::remove(iFrom);
         WriteFile(iFrom, "file");
       },
       false},
      {"a source that is a link to a directory",
       [](const std::string& iFrom, const std::string& iOutside) {
         fs::remove(iFrom);
         // Everything behind this link could be listed, yet the copy must fail: the source itself
         // may not be a link.
         fs::create_directory_symlink(iOutside, iFrom);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new directory for each row, so nothing from one case can be seen by the next.
    kostest::TempDir dir;
    const std::string from = dir.File("from"), to = dir.File("to"), outside = dir.File("outside");
    fs::create_directories(from);
    fs::create_directories(to);
    fs::create_directories(outside + "/inner");
    WriteFile(outside + "/secret", "outside");
    WriteFile(outside + "/inner/more", "outside too");
    row.build(from, outside);
    // Taken after the row has built its links and before the copy, so any difference later comes
    // from the copy.
    const auto outsideBefore = kostest::TreeOf(outside);
    const HRESULT code = Copy(from, to);
    EXPECT_EQ(outsideBefore, kostest::TreeOf(outside)) << "nothing outside the tree is touched";
    if (!row.copies) {
      EXPECT_TRUE(FAILED(code)) << Hex(code);
      // E_PENDING is itself a failure code, so the check above would accept a copy that had not
      // ended.
      EXPECT_NE(E_PENDING, code);
      EXPECT_TRUE(fs::is_empty(to));
      continue;
    }
    EXPECT_EQ(S_OK, code) << Hex(code);
    // The large file is compared block by block and skips the tree comparison.
    if (fs::exists(from + "/big")) {
      EXPECT_EQ(fs::file_size(from + "/big"), fs::file_size(to + "/big"));
      EXPECT_TRUE(SameBytes(from + "/big", to + "/big"));
      continue;
    }
    EXPECT_EQ(kostest::TreeOf(from), kostest::TreeOf(to));
    EXPECT_EQ(LinksOf(from), LinksOf(to)) << "links arrive as links, with their own text";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(to)) {
      struct stat status {};
      // lstat looks at the entry itself. stat would follow a link, and would fail on the dangling
      // one.
      ASSERT_EQ(0, ::lstat(entry.path().c_str(), &status));
      if (S_ISLNK(status.st_mode)) continue;
      // Owner rights alone are expected: 0700 for directories and 0600 for files. The mask also
      // covers the set-id and sticky bits, so those must be clear.
      EXPECT_EQ(S_ISDIR(status.st_mode) ? 0700u : 0600u, status.st_mode & 07777u) << entry.path();
      // Searching backwards from position 0 can only match at the start, so this tests for the
      // prefix.
      EXPECT_EQ(entry.path().filename().string().rfind(".kos-copy-", 0), std::string::npos) << "no temporary left";
    }
  }
}

// Lowers the rights that let this process read what its mode forbids, for
// the threads it makes from now on.
bool DropReadOverride()
{
  // Process 0 stands for the calling thread. Capabilities belong to a thread and are inherited by
  // those it creates, so this has to run before the workers exist.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // This version of the interface spreads the capabilities over two 32-bit words, so the kernel
  // fills two entries.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The number divided by 32 picks the word and the remainder the bit. Both of these fall in the
  // first word.
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[capability / 32].effective &= ~(1u << (capability % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The first of iNames in the listing order of iDir.
std::string FirstListed(const std::string& iDir, const std::vector<std::string>& iNames)
{
  // Directory order is up to the file system, so it is read here and not assumed. A directory that
  // cannot be opened gives an empty name.
  DIR* dir = ::opendir(iDir.c_str());
  std::string first;
  while (dirent* entry = dir ? ::readdir(dir) : nullptr)
    if (std::find(iNames.begin(), iNames.end(), entry->d_name) != iNames.end()) {
      first = entry->d_name;
      break;
    }
  if (dir) ::closedir(dir);
  return first;
}

// Runs in a child of its own, whose workers are made without the rights
// to override file modes; reports through its exit code.
void CopyUnreadableEntries()
{
  kostest::TempDir dir;
  const std::string from = dir.File("from"), to = dir.File("to"), closedSource = dir.File("closed-source");
  std::string problems;
  // Collects the problems as text, since this runs in a child process that reports through its
  // exit code. One failure does not hide the next.
  auto check = [&problems](bool iOk, const std::string& iWhat) {
    if (!iOk) problems += iWhat + "\n";
  };
  // The names whose copy must fail. The five unreadable files are added as they are made.
  std::vector<std::string> failing{"closed"};
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    fs::create_directories(from + "/d" + n);
    WriteFile(from + "/d" + n + "/inside", "inside " + n);
    WriteFile(from + "/f" + n, "file " + n);
    WriteFile(from + "/u" + n, "unreadable " + n);
    ::chmod((from + "/u" + n).c_str(), 0);
    failing.push_back("u" + n);
  }
  fs::create_directories(from + "/closed");
  // The file has to be written before the directory loses its rights.
  WriteFile(from + "/closed/hidden", "hidden");
  ::chmod((from + "/closed").c_str(), 0);
  fs::create_directories(to);
  fs::create_directories(closedSource);
  ::chmod(closedSource.c_str(), 0);
  // One unreadable file beside one good subdirectory: the subdirectory's
  // success never hides the file's loss, in either listing order.
  const std::string pair = dir.File("pair"), pairTarget = dir.File("pair-to");
  fs::create_directories(pair + "/good");
  WriteFile(pair + "/good/inside", "good");
  WriteFile(pair + "/bad", "bad");
  ::chmod((pair + "/bad").c_str(), 0);
  fs::create_directories(pairTarget);
  // Comes after the tree is built and before the first copy, so that the pool's workers start
  // without the override.
  check(DropReadOverride(), "rights not lowered");
  // If the file could still be opened, for instance by a privileged user, the rest of the test
  // would prove nothing.
  check(!std::ifstream(from + "/u0"), "an unreadable file reads");

  // The first failure in listing order is the code, whatever follows it.
  const std::string first = FirstListed(from, failing);
  // A directory that cannot be listed gives the code for EACCES, an unreadable file gives E_FAIL.
  const HRESULT expected = first == "closed" ? KOSHRFromErrno(EACCES) : E_FAIL;
  const HRESULT code = Copy(from, to);
  check(code == expected, "code " + Hex(code) + " after " + first + ", not " + Hex(expected));
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    // A file that did not arrive leaves its string empty, so a missing copy shows up as a mismatch
    // and needs no check of its own.
    std::ifstream copied(to + "/d" + n + "/inside"), file(to + "/f" + n);
    std::string a, b;
    std::getline(copied, a);
    std::getline(file, b);
    check(a == "inside " + n && b == "file " + n, "entry " + n + " not copied");
    // symlink_status does not follow links, so even a dangling link left under this name would be
    // noticed.
    check(!fs::exists(fs::symlink_status(to + "/u" + n)), "u" + n + " left in the target");
  }
  // The directory itself can be created in the target; what fails is the listing of its contents,
  // so it arrives empty.
  check(fs::is_directory(to + "/closed") && fs::is_empty(to + "/closed"), "the closed directory");
  for (const fs::directory_entry& entry : fs::directory_iterator(to))
    check(entry.path().filename().string().rfind(".kos-copy-", 0) == std::string::npos, "a temporary left");

  const HRESULT closed = Copy(closedSource, to);
  check(closed == KOSHRFromErrno(EACCES), "a source that cannot be listed: " + Hex(closed));

  // The file's failure must survive the success of the subdirectory beside it, whichever of the
  // two is listed first.
  const HRESULT pairCode = Copy(pair, pairTarget);
  check(pairCode == E_FAIL, "an unreadable file beside a good subdirectory (" + FirstListed(pair, {"bad", "good"}) +
                                " listed first): " + Hex(pairCode));
  std::string good;
  std::getline(std::ifstream(pairTarget + "/good/inside"), good);
  check(good == "good" && !fs::exists(fs::symlink_status(pairTarget + "/bad")), "the pair's entries");

  // Without the override, removing the tree needs list rights on these directories. The unreadable
  // files can stay as they are, because deleting a file depends on its directory.
  for (const std::string& name : {from + "/closed", closedSource}) ::chmod(name.c_str(), 0700);
  std::error_code ignored;
  // _Exit runs no destructors, so the temporary directory is removed by hand. The error code keeps
  // a failed removal from throwing.
  fs::remove_all(dir.path(), ignored);
  std::fputs(problems.c_str(), stderr);
  // 3 means success. It differs from 0 and 1, so an ordinary exit or an early failure is not taken
  // for a pass.
  std::_Exit(problems.empty() ? 3 : 4);
}

TEST(KOSQvxBackgroundServicesDeathTest, UnreadableEntriesFailTheCopyAndEverythingElseArrives)
{
  // In this style the child starts the program afresh and runs just this test, so no worker made
  // by an earlier test is around with the rights still in place.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CopyUnreadableEntries(), testing::ExitedWithCode(3), "");
}

// Holds a pool worker until it is let go.
class Blocker : public KOSIAsyncBGTask {
 public:
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    std::unique_lock lock(mutex);
    // One object serves all the workers at once, so this counts the runs that have begun. Waiting
    // gives up the mutex, which lets the next worker in.
    ++running;
    changed.notify_all();
    // This wait has no bound, so the test must set the flag and notify all before it waits for the
    // tasks.
    changed.wait(lock, [this] { return released; });
    return KOSAsyncBGTask_Success;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;       // guarded by mutex
  bool released = false;  // guarded by mutex
};

HRESULT StartBlocker(Blocker* iBlocker)
{
  KOSAsyncBackgroundRequest::Params params;
  iBlocker->AddRef();  // the parameters' reference
  params.Task = iBlocker;
  // The request copies the parameters and so keeps the blocker alive after this function returns.
  const KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  const auto callBack = KOSPlxSR<KOSAsyncTaskCompletionCallBackBase_NG>::Adopt(new KOSAsyncTaskCompletionCallBackBase_NG);
  KOSUuid id;
  // Creating the task fills in the id, which is then needed to start it. If creation fails, the
  // start is skipped and that code is returned.
  HRESULT hr = KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr);
  if (SUCCEEDED(hr)) hr = KOSAsyncTasksServices_NG().StartAsyncTask(id);
  return hr;
}

TEST(KOSQvxBackgroundServices, TheResultWhileOtherThreadsPollAndWait)
{
  kostest::TempDir dir;
  const std::string from = dir.File("from"), to = dir.File("to");
  fs::create_directories(from + "/sub");
  fs::create_directories(to);
  WriteFile(from + "/sub/large", std::string(8u << 20, 'x'));
  EXPECT_EQ(E_INVALIDARG, KOSQvxBackgroundResult().IsSuccess()) << "not started";

  // Every worker held: the copy waits for one.
  const int workers = KOSAsyncBackgroundRequest::GetWorkerCountSetting();
  const KOSPlxSR<Blocker> blocker(new Blocker);
  for (int i = 0; i < workers; ++i) ASSERT_EQ(S_OK, StartBlocker(blocker.get()));
  {
    std::unique_lock lock(blocker->mutex);
    // Started is not enough: the copy must find each worker already inside Run.
    ASSERT_TRUE(blocker->changed.wait_for(lock, std::chrono::seconds(60), [&] { return blocker->running == workers; }));
  }
  KOSPlxSR<KOSQvxBackgroundResult> result = Start(from, to);
  ASSERT_TRUE(result);
  EXPECT_EQ(E_INVALIDARG, result->IsSuccess()) << "not started yet";
  EXPECT_FALSE(result->IsCompleted());

  // One thread polls, one waits, while the main thread lets the copy run.
  std::vector<HRESULT> seen;
  bool finalWithTheFlag = true;
  std::thread poller([&] {
    for (;;) {
      // The flag is read before the code. In the other order the copy could end between the two
      // reads, and a stale code would be paired with a set flag.
      const bool completed = result->IsCompleted();
      const HRESULT code = result->IsSuccess();
      // Records changes only, so the list stays short however often the loop turns.
      if (seen.empty() || seen.back() != code) seen.push_back(code);
      if (completed) {
        finalWithTheFlag = code == S_OK;
        return;
      }
      std::this_thread::yield();
    }
  });
  // Starts as a failure, so a waiter that never stored its codes could not pass for success.
  HRESULT waited = E_UNEXPECTED, afterWait = E_UNEXPECTED;
  bool completedAfterWait = false;
  std::thread waiter([&] {
    // This uses up the one successful wait, which is why the main thread gets E_FAIL from its own
    // wait at the end.
    waited = result->WaitForCompletion();
    afterWait = result->IsSuccess();
    completedAfterWait = result->IsCompleted();
  });
  {
    std::lock_guard lock(blocker->mutex);
    blocker->released = true;
  }
  blocker->changed.notify_all();
  // The main thread has to handle the blockers' completions, otherwise no worker would come free
  // for the copy. Joining the threads before this call would hang.
  EXPECT_EQ(S_OK, KOSAsyncTasksServices_NG().WaitAllAsyncTasks());
  waiter.join();
  poller.join();
  EXPECT_EQ(S_OK, waited);
  EXPECT_EQ(S_OK, afterWait) << "the code is there once the event is";
  EXPECT_TRUE(completedAfterWait);
  EXPECT_TRUE(finalWithTheFlag) << "the code is there once the flag is";
  // In order, each at most once: not started, running, the final code.
  std::vector<HRESULT> order{E_INVALIDARG, E_PENDING, S_OK};
  // Moves forward through the order for each code seen and may skip states the poller missed. With
  // E_INVALIDARG then S_OK it goes from 0 to 1, passes E_PENDING and ends at 3. A repeated or
  // backward code runs off the end and fails.
  std::size_t at = 0;
  for (HRESULT code : seen) {
    while (at < order.size() && order[at] != code) ++at;
    EXPECT_LT(at, order.size()) << Hex(code);
    ++at;
  }
  // The list is not empty, as the poller's first pass adds a code.
  EXPECT_EQ(S_OK, seen.back());
  EXPECT_EQ(E_FAIL, result->WaitForCompletion()) << "the event is gone";
  EXPECT_TRUE(SameBytes(from + "/sub/large", to + "/sub/large"));
}

// Ends the process with iWhat unless it is gone within a generous bound.
class Watchdog {
 public:
  explicit Watchdog(const char* iWhat)
      : _thread([this, iWhat] {
          std::unique_lock lock(_mutex);
          // The predicate is checked first, so a flag set before this thread starts waiting is not
          // lost. False means that 120 seconds passed.
          if (!_changed.wait_for(lock, std::chrono::seconds(120), [this] { return _done; })) {
            std::fprintf(stderr, "%s\n", iWhat);
            // The main thread is stuck at this point, so the process is ended from here without
            // destructors or exit handlers.
            std::_Exit(1);
          }
        })
  {
  }
  ~Watchdog()
  {
    {
      // The flag is set under the lock, so the notification cannot fall between the thread's check
      // and its sleep.
      std::lock_guard lock(_mutex);
      _done = true;
    }
    _changed.notify_all();
    _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;  // guarded by _mutex
  // Declared last because members are built in this order: the thread starts at once and uses the
  // three members above.
  std::thread _thread;
};

TEST(KOSQvxBackgroundServices, AMainThreadWaitGetsItsCopyAWorker)
{
  // The hang this guards against blocks the main thread: the watchdog ends
  // the process rather than let the run hang.
  Watchdog watchdog("WaitForCompletion on the main thread never returned");

  kostest::TempDir dir;
  // More copies than workers, started back to back: the last ones find every
  // worker busy, or done and not yet handed back by the main thread.
  const int copies = KOSAsyncBackgroundRequest::GetWorkerCountSetting() + 2;
  std::vector<KOSPlxSR<KOSQvxBackgroundResult>> results;
  for (int i = 0; i < copies; ++i) {
    const std::string n = std::to_string(i), from = dir.File("from" + n), to = dir.File("to" + n);
    fs::create_directories(from);
    fs::create_directories(to);
    // Each source has its own letter, so a file that went to the wrong target would be noticed.
    WriteFile(from + "/file", std::string(1u << 20, static_cast<char>('a' + i)));
    results.push_back(Start(from, to));
    ASSERT_TRUE(results.back());
  }
  // The last one, with a source that cannot be listed, shows its own code.
  results.push_back(Start(dir.File("missing"), dir.File("to0")));
  ASSERT_TRUE(results.back());
  // The main thread has handled no completions since the copies began, so the workers taken by the
  // first ones have not been handed back.
  EXPECT_EQ(E_INVALIDARG, results.back()->IsSuccess()) << "no worker for it yet";

  // The last copy is waited for first. This wait must itself handle the earlier completions, or no
  // worker would ever reach the last copy.
  EXPECT_EQ(S_OK, results.back()->WaitForCompletion());
  EXPECT_TRUE(results.back()->IsCompleted());
  EXPECT_EQ(KOSHRFromErrno(ENOENT), results.back()->IsSuccess());
  for (int i = 0; i < copies; ++i) {
    // The first and only wait on each of these results. They may have ended during the wait above,
    // and it must still succeed.
    EXPECT_EQ(S_OK, results[i]->WaitForCompletion()) << i;
    EXPECT_EQ(S_OK, results[i]->IsSuccess()) << i;
    const std::string n = std::to_string(i);
    EXPECT_TRUE(SameBytes(dir.File("from" + n) + "/file", dir.File("to" + n) + "/file")) << i;
  }
  EXPECT_EQ(S_OK, KOSAsyncTasksServices_NG().WaitAllAsyncTasks());
}

// The exit callback receives nothing but an int, so the paths are passed through these.
std::string gSource, gTarget;

// Run once the task platform is gone: nothing can start, and the result must
// still complete, with the failure.
int CopyWithoutThePlatform(int)
{
  HLMSysPath source(gSource), target(gTarget);
  KOSPlxSR<KOSQvxBackgroundResult> result;
  const HRESULT started = KOSQvxBackgroundServices().CopyDictionaryAsync(source, target, result);
  // The result is checked for null before it is used, and the two waits run in this order: the
  // first consumes the event and the second finds it gone. The start and the result must report
  // the same failure.
  const bool ok = FAILED(started) && result && result->IsSuccess() == started && result->IsCompleted() &&
                  result->WaitForCompletion() == S_OK && result->WaitForCompletion() == E_FAIL;
  std::_Exit(ok ? 3 : 4);
}

TEST(KOSQvxBackgroundServicesDeathTest, AResultWhoseTaskCannotStartCompletesWithTheFailure)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kostest::TempDir dir;
  fs::create_directories(dir.File("from"));
  fs::create_directories(dir.File("to"));
  // The child runs this test from the top, so it fills these with the paths of its own temporary
  // directory.
  gSource = dir.File("from");
  gTarget = dir.File("to");
  // The first copy brings the task platform up, and the callback then runs during exit. Code 5
  // means that this copy failed, 4 that the late one behaved wrongly, and 0 that the callback did
  // not end the process.
  EXPECT_EXIT(
      {
        if (Copy(gSource, gTarget) != S_OK) std::_Exit(5);
        hlm::internal::v1::exit_callback(CopyWithoutThePlatform, 2);
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
