// Cache locks: the kinds the factory gives, file locks between processes and
// between objects, no re-entrance, release on destruction and on death; the
// machine-wide guard of a cache root.
#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSIQvxCcMutex.h"
#include "KOSPlxSR.h"
#include "../../KOSQVXUtils.m/tests/KOSQvxLogLines.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcIPCLock.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"

namespace {

struct Lock {
  KOSIQvxCcMutex* p = nullptr;
  ~Lock()
  {
    if (p) p->Release();
  }
  KOSIQvxCcMutex* operator->() { return p; }
};

class KOSIQvxCcMutexTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(_dir.path()), _dirs));
    ::mkdir(_dirs->GetConcurrentStreamCacheDirPath().ConvertToUTF8().c_str(), 0700);
  }
  void TearDown() override
  {
    if (_dirs) _dirs->Release();
  }
  std::string LockPath(const char* iName)
  {
    return _dirs->GetConcurrentStreamCacheDirPath().ConvertToUTF8() + "/" + iName;
  }
  kostest::TempDir _dir;
  KOSQvxCcDirPathsFixed* _dirs = nullptr;
};

TEST_F(KOSIQvxCcMutexTest, FileLocksBetweenProcessesAndObjects)
{
  // Read once per process: set before the first use in this test's process.
  KOSPutEnv("QVX_POWER_IO_CONCURRENT=2");
  ASSERT_TRUE(KOSQvxPowerIOEnv::IsPowerIOCacheShared());
  Lock bad;
  EXPECT_EQ(KOSQvxCcCreateMutex(nullptr, "GlobalGuard.lck", 3, bad.p), E_FAIL);
  EXPECT_EQ(KOSQvxCcCreateMutex(_dirs, KOSPlxKeyString(), 3, bad.p), E_FAIL);

  Lock a, b;
  ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, "GlobalGuard.lck", 3, a.p), S_OK);
  ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, "GlobalGuard.lck", 3, b.p), S_OK);
  EXPECT_EQ(KOSQvxCcCreateMutex(_dirs, "GlobalGuard.lck", 3, a.p), E_FAIL);  // already set
  const std::string path = LockPath("GlobalGuard.lck");

  kostest::LiveChild child(kostest::ProgramBeside("kosqvx_cc_probe"), {});
  std::string line;
  child.Send("shared " + path);
  ASSERT_TRUE(child.ReadLine(line));
  ASSERT_EQ(line, "shared 1");
  // Shared beside the child's shared; exclusive refused after one attempt.
  EXPECT_TRUE(a->timed_shared_lock(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b->timed_lock(0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_FALSE(b->islocked());
  // No re-entrance, no upgrade.
  EXPECT_FALSE(a->timed_lock(0));
  EXPECT_FALSE(a->timed_shared_lock(0));
  a->unlock();
  EXPECT_FALSE(b->timed_lock(1));  // the child still holds it shared
  child.Send("release");
  ASSERT_TRUE(child.ReadLine(line));
  EXPECT_TRUE(b->timed_lock(0));
  // Exclusive holds off shared holders, here and in the child; two objects of
  // one process exclude each other.
  EXPECT_FALSE(a->timed_shared_lock(2));
  child.Send("shared " + path);
  ASSERT_TRUE(child.ReadLine(line));
  EXPECT_EQ(line, "shared 0");
  b->unlock();

  // A holder killed by SIGKILL frees the lock at once.
  child.Send("exclusive " + path);
  ASSERT_TRUE(child.ReadLine(line));
  ASSERT_EQ(line, "exclusive 1");
  EXPECT_FALSE(a->timed_shared_lock(0));
  child.Kill(SIGKILL);
  child.Wait();
  EXPECT_TRUE(a->timed_lock(0));

  // A child started while we hold it does not keep it; a destroyed lock is released.
  {
    kostest::LiveChild other(kostest::ProgramBeside("kosqvx_cc_probe"), {});
    a.p->Release();
    a.p = nullptr;
    other.Send("exclusive " + path);
    ASSERT_TRUE(other.ReadLine(line));
    EXPECT_EQ(line, "exclusive 1");
  }
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);  // never deleted by the lock
}

TEST_F(KOSIQvxCcMutexTest, NotSharedGivesInProcessAndNoOpLocks)
{
  ::unsetenv("QVX_POWER_IO_CONCURRENT");
  ASSERT_FALSE(KOSQvxPowerIOEnv::IsPowerIOCacheShared());
  Lock indexing, log, global1, global2;
  ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, "IndexingGuard.lck", 1, indexing.p), S_OK);
  ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, "LogGuard.lck", 1, log.p), S_OK);
  EXPECT_TRUE(indexing->timed_lock(0));
  EXPECT_TRUE(log->timed_lock(0));
  ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, "GlobalGuard.lck", 3, global1.p), S_OK);
  ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, "GlobalGuard.lck", 3, global2.p), S_OK);
  EXPECT_TRUE(global1->timed_shared_lock(0));
  EXPECT_TRUE(global2->timed_shared_lock(0));
  global2->unlock();
  EXPECT_FALSE(global2->timed_lock(1));  // the other object of this process holds it shared
  global1->unlock();
  EXPECT_TRUE(global2->timed_lock(0));
  for (const char* name : {"IndexingGuard.lck", "LogGuard.lck", "GlobalGuard.lck"}) {
    struct stat st;
    EXPECT_NE(::stat(LockPath(name).c_str(), &st), 0) << name;  // no file made
  }
}

TEST_F(KOSIQvxCcMutexTest, NoCCMtxV2GivesFileLocks)
{
  ::unsetenv("QVX_POWER_IO_CONCURRENT");
  KOSPutEnv("NoCCMtxV2=1");
  for (const char* name : {"IndexingGuard.lck", "LogGuard.lck", "GlobalGuard.lck"}) {
    Lock lock;
    ASSERT_EQ(KOSQvxCcCreateMutex(_dirs, name, name[0] == 'G' ? 3 : 1, lock.p), S_OK);
    EXPECT_TRUE(lock->timed_lock(0));
    struct stat st;
    EXPECT_EQ(::stat(LockPath(name).c_str(), &st), 0) << name;
  }
}

TEST_F(KOSIQvxCcMutexTest, AnotherLockNameIsAFatalCheck)
{
  EXPECT_DEATH(_dirs->GetMtx("Other.lck"), "iName==\"LogGuard.lck\"");
}

}  // namespace

namespace {

TEST(KOSQvxCcIPCLock, ASecondProcessWaitsAndUnsafeDirectoriesAreRefused)
{
  kostest::TempDir dir;
  const std::string root = dir.File("cache");
  kostest::LiveChild child(kostest::ProgramBeside("kosqvx_cc_probe"), {});
  std::string line;
  child.Send("ipc " + root);
  ASSERT_TRUE(child.ReadLine(line));
  ASSERT_EQ(line, "ipc 1");
  {
    const auto start = std::chrono::steady_clock::now();
    KOSQvxCcIPCLock guard(KOSUnicodeString(root + "/"), 20);  // waits its 20 ticks, then holds nothing
    EXPECT_FALSE(guard.IsTaken());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  }
  child.Kill(SIGKILL);
  child.Wait();
  {
    KOSQvxCcIPCLock guard(KOSUnicodeString(root), 20);
    EXPECT_TRUE(guard.IsTaken());
  }
  struct stat st;
  ASSERT_EQ(::lstat(dir.File(".cache.ipc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A directory others may use, or a link in its place: one record, nothing held.
  ::mkdir(dir.File(".open.ipc").c_str(), 0777);
  ::chmod(dir.File(".open.ipc").c_str(), 0777);
  ASSERT_EQ(::symlink(dir.File(".cache.ipc").c_str(), dir.File(".linked.ipc").c_str()), 0);
  for (const char* name : {"open", "linked"}) {
    const std::size_t before = kosqvxtest::LogRecordsWith("QVS_PLMCache").size();
    KOSQvxCcIPCLock guard(KOSUnicodeString(dir.File(name)), 0);
    EXPECT_FALSE(guard.IsTaken()) << name;
    EXPECT_EQ(kosqvxtest::LogRecordsWith("QVS_PLMCache").size(), before + 1) << name;
  }
}

}  // namespace
