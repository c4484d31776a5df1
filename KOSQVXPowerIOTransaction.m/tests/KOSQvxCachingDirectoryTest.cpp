// The cache directory of a process, chosen in real processes: the three
// candidates, the version file, the handles, remote roots, the debug line and
// many processes starting, dying and exiting together.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

const std::string kApp = "kosqvx_caching_dir_probe";

// The cache suffix a probe uses (its environment decides it).
std::string Suffix()
{
  static const std::string sSuffix = [] {
    const auto r = kostest::RunProbe(kostest::ProgramBeside(kApp), {"suffix"}, {{"QVX_CACHE_PER_SERVER", std::nullopt}});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  return sSuffix;
}

// Environment of every probe: nothing forces the choice but its arguments;
// logs go to iLogDir.
kostest::EnvChanges ProbeEnv(const std::string& iLogDir, kostest::EnvChanges iMore = {})
{
  const std::optional<std::string> unset;
  kostest::EnvChanges env = {{"PLMCacheMustBeTransient", unset},      {"QVX_CACHE_PER_SERVER", unset},
                             {"NUX_DEBUG_IPC_CACHE_INIT_PATH", unset}, {"QVX_POWER_IO_CONCURRENT", unset},
                             {"QVX_POWER_IO_UQTS_CONCURRENT", unset},  {"KOS_LOG_DIR", iLogDir}};
  env.insert(env.end(), iMore.begin(), iMore.end());
  return env;
}

std::vector<std::string> Args(const std::string& iRoot, std::vector<std::string> iRest)
{
  std::vector<std::string> args = {"force", iRoot};
  args.insert(args.end(), iRest.begin(), iRest.end());
  return args;
}

int CountLines(const std::string& iFile, const std::string& iText)
{
  std::istringstream in(kostest::ReadFile(iFile));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(iText) != std::string::npos;
  return n;
}

bool Exists(const std::string& iPath)
{
  struct stat st;
  return ::lstat(iPath.c_str(), &st) == 0;
}

int Mode(const std::string& iPath)
{
  struct stat st;
  return ::lstat(iPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A probe holding its directory until its input is closed.
struct Holder {
  std::unique_ptr<kostest::LiveChild> child;
  std::string root;
  std::string kind;
  int others = -1;

  Holder(const std::string& iCacheRoot, const kostest::EnvChanges& iEnv, std::vector<std::string> iOptions = {})
  {
    std::vector<std::string> args = iOptions;
    args.push_back("hold");
    child = std::make_unique<kostest::LiveChild>(kostest::ProgramBeside(kApp), Args(iCacheRoot, args), iEnv);
  }
  // Reads the two lines of a started probe: false when they do not come.
  bool ReadChoice()
  {
    std::string line;
    if (!child->ReadLine(line, 120)) return false;
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("root (.*) kind (\\w+)"))) return false;
    root = m[1];
    kind = m[2];
    if (kind == "none") return true;
    if (!child->ReadLine(line, 120) || line.rfind("others ", 0) != 0) return false;
    others = std::stoi(line.substr(7));
    return true;
  }
  int End()
  {
    child->CloseInput();
    return child->Wait();
  }
};

TEST(KOSQvxCachingDirectory, ThreeProcessesGetMainPersistentAndTransient)
{
  ASSERT_EQ(Suffix().rfind("PLM_CACHE", 0), 0u) << Suffix();
  kostest::TempDir dir;
  const std::string cache = dir.File("cache");
  const kostest::EnvChanges env = ProbeEnv(dir.File("log"));
  Holder first(cache, env);
  ASSERT_TRUE(first.ReadChoice());
  Holder second(cache, env);
  ASSERT_TRUE(second.ReadChoice());
  Holder third(cache, env);
  ASSERT_TRUE(third.ReadChoice());

  EXPECT_EQ(first.kind, "main");
  EXPECT_EQ(first.root, cache + "/" + Suffix());
  EXPECT_EQ(second.kind, "persistent");
  EXPECT_EQ(second.root, cache + "/MPPersistentCache/" + kApp + "/" + Suffix());
  EXPECT_EQ(third.kind, "transient");
  const std::string own = kApp + "#" + std::to_string(third.child->Pid()) + "#";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(third.root, m,
                               std::regex(cache + "/MPTransientCache/(" + own +
                                          "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})/" + Suffix())))
      << third.root;
  for (const Holder* h : {&first, &second, &third}) EXPECT_EQ(h->others, 0);
  // The fallback trees are this user's only.
  for (const std::string& level : {cache + "/MPPersistentCache", cache + "/MPPersistentCache/" + kApp,
                                   second.root, cache + "/MPTransientCache", cache + "/MPTransientCache/" + m[1].str()})
    EXPECT_EQ(Mode(level), 0700) << level;

  // A normal exit removes the transient directory, and a held lock file.
  EXPECT_EQ(third.End(), 0);
  EXPECT_FALSE(Exists(cache + "/MPTransientCache/" + m[1].str()));
  EXPECT_TRUE(Exists(first.root + ".lock"));
  EXPECT_EQ(first.End(), 0);
  EXPECT_FALSE(Exists(first.root + ".lock"));
  EXPECT_TRUE(Exists(first.root + "/.info"));
  EXPECT_EQ(second.End(), 0);
}

// Probes start in batches while others are killed or exit: no two live
// probes ever hold one root, and the marker each leaves under its root is
// never seen by another live one.
TEST(KOSQvxCachingDirectory, ProbesStartingDyingAndExitingNeverShareALockedRoot)
{
  kostest::TempDir dir;
  const std::string cache = dir.File("cache");
  const kostest::EnvChanges env = ProbeEnv(dir.File("log"));
  std::vector<std::unique_ptr<Holder>> live, leaving;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Holder*> fresh;
    while (live.size() < 8) {
      live.push_back(std::make_unique<Holder>(cache, env));
      fresh.push_back(live.back().get());
    }
    for (Holder* h : fresh) {
      ASSERT_TRUE(h->ReadChoice());
      EXPECT_NE(h->kind, "none");
      EXPECT_EQ(h->others, 0) << h->root;
    }
    // Those that were leaving may have let go meanwhile: now they are gone.
    for (auto& h : leaving) EXPECT_EQ(h->End(), 0);
    leaving.clear();
    std::set<std::string> roots;
    for (auto& h : live) EXPECT_TRUE(roots.insert(h->root).second) << "two live probes hold " << h->root;
    // Two are killed, two are asked to end and go on exiting while the
    // next batch starts.
    for (int k = 0; k < 4; ++k) {
      const std::size_t pick = (static_cast<std::size_t>(round) * 3 + static_cast<std::size_t>(k) * 5) % live.size();
      std::unique_ptr<Holder> h = std::move(live[pick]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
      if (k < 2) {
        h->child->Kill(SIGKILL);
        EXPECT_EQ(h->child->Wait(), 128 + SIGKILL);
      } else {
        h->child->CloseInput();
        leaving.push_back(std::move(h));
      }
    }
  }
  for (auto& h : leaving) EXPECT_EQ(h->End(), 0);
  leaving.clear();

  // Once the main root's holder is killed, the next probe gets it.
  auto mainHolder = std::find_if(live.begin(), live.end(), [](const auto& h) { return h->kind == "main"; });
  if (mainHolder == live.end()) {
    Holder next(cache, env);
    ASSERT_TRUE(next.ReadChoice());
    EXPECT_EQ(next.kind, "main");
    EXPECT_EQ(next.End(), 0);
  } else {
    (*mainHolder)->child->Kill(SIGKILL);
    (*mainHolder)->child->Wait();
    live.erase(mainHolder);
    Holder next(cache, env);
    ASSERT_TRUE(next.ReadChoice());
    EXPECT_EQ(next.kind, "main");
    EXPECT_EQ(next.root, cache + "/" + Suffix());
    EXPECT_EQ(next.others, 0);
    EXPECT_EQ(next.End(), 0);
  }
  for (auto& h : live) EXPECT_EQ(h->End(), 0);
}

TEST(KOSQvxCachingDirectory, VersionFileDecidesWhetherAFreeRootIsUsed)
{
  kostest::TempDir dir;
  struct Row {
    const char* name;
    std::optional<std::string> info;  // ".info" of the main root before the start; nullopt: none
    bool infoIsADirectory;
    std::vector<std::string> options;
    const char* kind;
    std::optional<std::string> infoAfter;
  };
  const std::string current("\x16\xB6\xAA\xAA", 4);
  const Row rows[] = {
      {"newer version", std::string("\x16\xB6\xAB\xAA", 4), false, {}, "persistent", std::string("\x16\xB6\xAB\xAA", 4)},
      {"no file", std::nullopt, false, {}, "main", current},
      {"current version", current, false, {}, "main", current},
      {"older version", std::string("\x16\xB6\x01\x00", 4), false, {}, "main", std::string("\x16\xB6\x01\x00", 4)},
      {"short file", std::string("\x16", 1), false, {}, "main", std::string("\x16", 1)},
      {"other magic", std::string("\x00\x00\xFF\xFF", 4), false, {}, "main", std::string("\x00\x00\xFF\xFF", 4)},
      {"directory in its place", std::nullopt, true, {}, "persistent", std::nullopt},
      {"transient forced", std::nullopt, false, {"transient"}, "transient", std::nullopt},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cache = dir.File("cache" + std::to_string(n));
    const std::string logs = dir.File("log" + std::to_string(n++));
    const std::string mainRoot = cache + "/" + Suffix();
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(mainRoot.c_str(), 0700), 0);
    if (row.info) {
      ASSERT_TRUE(kostest::WriteFile(mainRoot + "/.info", *row.info));
    }
    if (row.infoIsADirectory) {
      ASSERT_EQ(::mkdir((mainRoot + "/.info").c_str(), 0700), 0);
    }
    std::vector<std::string> args = row.options;
    args.push_back("root");
    const auto r = kostest::RunProbe(kostest::ProgramBeside(kApp), Args(cache, args), ProbeEnv(logs));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_NE(r.out.find(std::string("kind ") + row.kind + "\n"), std::string::npos) << r.out;
    if (row.infoAfter) {
      EXPECT_EQ(kostest::ReadFile(mainRoot + "/.info"), *row.infoAfter);
    }
    if (row.infoIsADirectory) {
      EXPECT_EQ(CountLines(logs + "/error.log", "QVX_CC_INFOFILE"), 1);
    }
    if (!row.options.empty()) {
      // Neither the main root nor the persistent fallback was looked at.
      EXPECT_FALSE(Exists(mainRoot + "/.info"));
      EXPECT_FALSE(Exists(mainRoot + ".lock"));
      EXPECT_FALSE(Exists(cache + "/MPPersistentCache"));
    }
  }
}

TEST(KOSQvxCachingDirectory, HandlesOfTheSharedAndLockedFamilies)
{
  kostest::TempDir dir;
  const auto r = kostest::RunProbe(kostest::ProgramBeside(kApp), Args(dir.File("cache"), {"handles"}),
                                   ProbeEnv(dir.File("log")));
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out,
            "streams before: []\n"
            "shared: same 1 key SHARED_Streams under main 1\n"
            "streams with a shared one: []\n"
            "locked: same 1 key LOCKED_Streams under root 1 transient 0\n"
            "streams: 1\n"
            "paths: 1 1\n"
            "refused: 1 1 1\n");
}

TEST(KOSQvxCachingDirectory, RemoteOrUnusableRootsLeaveTheProcessWithoutOne)
{
  kostest::TempDir dir;
  ASSERT_TRUE(kostest::WriteFile(dir.File("file"), "x"));
  const struct {
    const char* name;
    std::string root;
    std::vector<std::string> options;
    const char* abend;  // the one abend line expected, or null
    const char* error;  // an error record expected (one per attempt), or null
  } rows[] = {
      {"remote", dir.File("cache"), {"remote"}, "Remote Disk for Cache is forbidden", nullptr},
      {"nothing can be written", dir.File("file") + "/cache", {"transient"}, nullptr, "QVX_CC_NODIRECTORY"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string logs = dir.File("log" + std::to_string(n++));
    std::vector<std::string> args = row.options;
    args.push_back("paths");
    const auto r = kostest::RunProbe(kostest::ProgramBeside(kApp), Args(row.root, args), ProbeEnv(logs));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, "paths [] [] [] [] null 1\n");
    if (row.abend) {
      EXPECT_EQ(CountLines(logs + "/abend.log", row.abend), 1);
    }
    if (row.error) {
      EXPECT_GT(CountLines(logs + "/error.log", row.error), 0);
    }
  }
  EXPECT_FALSE(Exists(dir.File("cache")));
}

TEST(KOSQvxCachingDirectory, EachStartAppendsOneDebugLine)
{
  kostest::TempDir dir;
  const std::string cache = dir.File("cache");
  const std::string debug = dir.File("debug");
  const kostest::EnvChanges env = ProbeEnv(dir.File("log"), {{"NUX_DEBUG_IPC_CACHE_INIT_PATH", debug}});
  std::vector<std::unique_ptr<Holder>> probes;
  for (int i = 0; i < 4; ++i) probes.push_back(std::make_unique<Holder>(cache, env));
  std::map<int, std::string> rootOf;
  for (auto& h : probes) {
    ASSERT_TRUE(h->ReadChoice());
    rootOf[h->child->Pid()] = h->root;
  }
  for (auto& h : probes) EXPECT_EQ(h->End(), 0);
  std::istringstream in(kostest::ReadFile(debug + "/NUX_DEBUG_IPC_CACHE_INIT.txt"));
  const std::regex form(
      "\\[\\d{2}-\\d{2}-\\d{4} \\d{2}:\\d{2}:\\d{2}\\]\\[Process: (\\d+)\\] Cache directory initialized at path: (.*)");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    ASSERT_EQ(rootOf.count(std::stoi(m[1])), 1u) << line;
    EXPECT_EQ(m[2].str(), rootOf[std::stoi(m[1])]);
    rootOf.erase(std::stoi(m[1]));
  }
  EXPECT_EQ(lines, 4);

  // A file that cannot be opened costs one record, nothing else.
  const std::string bad = dir.File("bad");
  ASSERT_EQ(::mkdir(bad.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((bad + "/NUX_DEBUG_IPC_CACHE_INIT.txt").c_str(), 0700), 0);
  const auto r = kostest::RunProbe(kostest::ProgramBeside(kApp), Args(cache, {"root"}),
                                   ProbeEnv(dir.File("log2"), {{"NUX_DEBUG_IPC_CACHE_INIT_PATH", bad}}));
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "root " + cache + "/" + Suffix() + " kind main\n");
  EXPECT_EQ(CountLines(dir.File("log2") + "/error.log", "QVS_IPCCache"), 1);
}

// A holder deletes its lock file, while still holding it, as it exits. A
// process that took the file meanwhile must see that the path names it no
// more and take the lock again, or two processes would hold one root.
TEST(KOSQvxCachingDirectory, ALockFileGoneFromItsPathIsTakenAgain)
{
  kostest::TempDir dir;
  const std::string cache = dir.File("cache");
  const kostest::EnvChanges env = ProbeEnv(dir.File("log"));
  Holder first(cache, env, {"unlinkafterlock"});
  ASSERT_TRUE(first.ReadChoice());
  EXPECT_EQ(first.kind, "main");
  Holder second(cache, env);
  ASSERT_TRUE(second.ReadChoice());
  EXPECT_EQ(second.kind, "persistent");
  EXPECT_EQ(second.End(), 0);
  EXPECT_EQ(first.End(), 0);
}

TEST(KOSQvxCachingDirectory, ExitDeletesOnlyTheLockFileItHolds)
{
  kostest::TempDir dir;
  const std::string cache = dir.File("cache");
  const std::string lockFile = cache + "/" + Suffix() + ".lock";
  Holder holder(cache, ProbeEnv(dir.File("log")));
  ASSERT_TRUE(holder.ReadChoice());
  ASSERT_EQ(holder.kind, "main");
  // Another file now stands at the path: it is not the holder's to delete.
  ASSERT_EQ(::rename(lockFile.c_str(), (lockFile + ".old").c_str()), 0);
  ASSERT_TRUE(kostest::WriteFile(lockFile, ""));
  EXPECT_EQ(holder.End(), 0);
  EXPECT_TRUE(Exists(lockFile));
}

}  // namespace
