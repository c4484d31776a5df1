// The local-save coordinator through the session services, in real
// processes of the session probe that follow each other on one image root
// and one cache: what each session lists, selects and leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "KOSSessionImageTestSupport.h"
#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using kossessionimage::StatusLine;
using kostest::ReadFile;
using Steps = std::vector<std::string>;

// Besides naming the program to start, this is the name of the application's directory under the
// image root and the prefix of the image names, so the path helpers and name checks depend on it.
const char* const kProgram = "kosqvx_session_probe";

// One image root and one cache for the sessions of a test.
class Sessions : public ::testing::Test {
 protected:
  Sessions()
  {
    // The cache directory is made before any probe starts, as several variables point to it. The
    // switches listed without a value keep settings from the surrounding shell from deciding the
    // outcome.
    fs::create_directories(_dir.File("cache"));
    // A cache of their own: one that this process holds would make theirs a
    // fallback cache.
    _env = {{"KOS_LOCALSAVE_ROOT", _dir.File("ls")},
            {"XDG_CACHE_HOME", _dir.File("cache")},
            {"MKUQT_TMP", _dir.File("cache")},
            {"VKM_UQT_TMP", _dir.File("cache")},
            {"PLM_ActivateLocalSave", std::nullopt},
            {"PLM_DeactivateLocalSave", std::nullopt},
            {"PLM_DesactivateLocalSave", std::nullopt},
            {"PLM_RecoverBrokenLocalSaveImages", std::nullopt},
            {"DuplicateLocalSaveData", std::nullopt}};
  }
  std::string Root() const { return _dir.File("ls") + "/" + kProgram; }
  std::string Image(const std::string& iName) const { return Root() + "/" + iName; }

  // The probe's lines for these steps, in a process of its own.
  std::vector<std::string> Run(const Steps& iSteps, const kostest::EnvChanges& iMore = {})
  {
    Steps args{"steps"};
    args.insert(args.end(), iSteps.begin(), iSteps.end());
    kostest::EnvChanges env = _env;
    // Extra changes go behind the common ones, and the later entry has to win: a test that sets
    // PLM_DeactivateLocalSave relies on overriding the entry without a value above.
    env.insert(env.end(), iMore.begin(), iMore.end());
    const kostest::ProbeResult result = kostest::RunProbe(kostest::ProgramBeside(kProgram), args, env);
    // Not a fatal check, because this function returns a value. After a failed run the caller
    // still gets the lines printed so far and must cope with too few.
    EXPECT_TRUE(result.Exited(0)) << result.Describe();
    return Lines(result.out);
  }
  static std::vector<std::string> Lines(const std::string& iText)
  {
    std::vector<std::string> lines;
    std::istringstream in(iText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The "entry=" lines, without the prefix.
  static std::vector<std::string> Entries(const std::vector<std::string>& iLines)
  {
    std::vector<std::string> entries;
    for (const std::string& line : iLines)
      if (line.rfind("entry=", 0) == 0) entries.push_back(line.substr(6));
    // The prefix "entry=" has 6 characters, so "entry=img|T1|3" becomes "img|T1|3". The order of
    // the listing is kept, and tests use it as the index for later steps.
    return entries;
  }
  static std::string Value(const std::vector<std::string>& iLines, const std::string& iKey)
  {
    // The first match wins, so for a step that ran twice this is the earlier answer. The "="
    // belongs to the comparison, which keeps one key from matching a longer one. A missing key
    // gives "(none)", unlike a key with an empty value.
    for (const std::string& line : iLines)
      if (line.rfind(iKey + "=", 0) == 0) return line.substr(iKey.size() + 1);
    return "(none)";
  }
  // The image of an entry "image|transaction|status".
  static std::string ImageOf(const std::string& iEntry) { return iEntry.substr(0, iEntry.find('|')); }

  // Every value of iKey, in order.
  static std::vector<std::string> Values(const std::vector<std::string>& iLines, const std::string& iKey)
  {
    std::vector<std::string> values;
    for (const std::string& line : iLines)
      if (line.rfind(iKey + "=", 0) == 0) values.push_back(line.substr(iKey.size() + 1));
    return values;
  }

  // A first session: its new image, two valid commits with their editors,
  // then exit.
  std::string FirstSession()
  {
    // The save of "three" has no commit after it, so later sessions find just T1 and T2. Callers
    // depend on this layout: one image with two transactions.
    const auto out = Run({"ls-host", "ls-init", "ls-list", "ls-select=0,0,1", "ls-islog", "ls-save=one",
                          "ls-commit=T1", "ls-editors=a,b", "ls-save=two", "ls-commit=T2", "ls-editors=c",
                          "ls-save=three"});
    EXPECT_EQ(Value(out, "init"), "00000000 reason=0");
    EXPECT_EQ(Value(out, "list"), "00000000 n=1");
    const auto entries = Entries(out);
    EXPECT_EQ(entries.size(), 1u);
    // Leaves before the list is indexed. The empty name tells the caller that there is no image to
    // work with, and each caller asserts on it.
    if (entries.empty()) return "";
    // An entry reads "image|transaction|status"; the dash marks the line of the image itself, and
    // a new image has status 0.
    EXPECT_EQ(entries[0], ImageOf(entries[0]) + "|-|0") << "only its new image";
    EXPECT_EQ(Value(out, "islog"), "4") << "selected and activated";
    EXPECT_EQ(Values(out, "commit"), (std::vector<std::string>{"00000000", "00000000"}));
    EXPECT_EQ(Values(out, "editors"), (std::vector<std::string>{"00000000", "00000000"}));
    return ImageOf(entries[0]);
  }

  // Lines of a live session up to the first that starts with iPrefix (kept in
  // ioLines); that line, or "" when its output ended first.
  static std::string ReadUntil(kostest::LiveChild& iChild, const std::string& iPrefix,
                               std::vector<std::string>& ioLines)
  {
    // Blocks until the child prints a line or ends. The matching line is stored too, so Value and
    // Entries can be used on ioLines afterwards.
    for (std::string line; iChild.ReadLine(line);) {
      ioLines.push_back(line);
      if (line.rfind(iPrefix, 0) == 0) return line;
    }
    return "";
  }
  // The names under the application root.
  std::vector<std::string> RootNames() const
  {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Root())) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to allow an exact comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  kostest::TempDir _dir;
  kostest::EnvChanges _env;
};

// Follows one image root through five processes: a normal exit, a session that finds the result,
// one that is killed, one that runs while that one still lives, and one that comes after its
// death.
TEST_F(Sessions, SuccessiveSessionsListInterruptedAndHeldImagesRight)
{
  const std::string first = FirstSession();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.rfind(std::string(kProgram) + "_", 0), 0u) << first;
  EXPECT_EQ(StatusLine(Image(first)), "1") << "hibernated at exit";
  EXPECT_EQ(ReadFile(Image(first) + "/T1/men.tos"), "one");
  EXPECT_EQ(ReadFile(Image(first) + "/T2/men.tos"), "two");

  // The second session finds the image and its transactions, newest first,
  // and rebuilds the editors each transaction holds.
  auto out = Run({"ls-host", "ls-init", "ls-list", "ls-rebuild=1", "ls-rebuild=2", "ls-select=-1,0,1"});
  auto entries = Entries(out);
  // Four lines are expected: the earlier image, its two transactions and the new image of this
  // session.
  ASSERT_EQ(entries.size(), 4u) << Value(out, "list");
  EXPECT_EQ(entries[0], first + "|-|1");
  EXPECT_EQ(entries[1], first + "|T2|3");
  EXPECT_EQ(entries[2], first + "|T1|3");
  EXPECT_EQ(entries[3], ImageOf(entries[3]) + "|-|0");
  // Editors add up over the commits. Entry 1 is T2 and rebuilds a and b from the first commit plus
  // c; entry 2 is T1 and rebuilds a and b alone.
  EXPECT_EQ(Values(out, "rebuilt"), (std::vector<std::string>{"00000000 1:a,2:b,3:c", "00000000 1:a,2:b"}));

  // A session that is killed after a valid commit.
  Steps args{"steps", "ls-host", "ls-init", "ls-list", "ls-select=-1,0,1", "ls-save=k", "ls-commit=K1",
             "ls-save=after", "ls-islog", "wait"};
  kostest::LiveChild killed(kostest::ProgramBeside(kProgram), args, _env);
  std::string line, killedImage;
  std::vector<std::string> killedLines;
  while (killed.ReadLine(line) && line != "waiting") killedLines.push_back(line);
  // The loop above also ends when the child's output ends, so this tells a session that is ready
  // from one that died early.
  ASSERT_EQ(line, "waiting");
  killedImage = Value(killedLines, "select");
  // The value ends in "current=" and the image name. That key has 8 characters, so skipping them
  // leaves the bare name.
  killedImage = killedImage.substr(killedImage.find("current=") + 8);
  EXPECT_EQ(Value(killedLines, "commit"), "00000000");
  EXPECT_EQ(Value(killedLines, "islog"), "4");

  // While it lives, another session neither offers nor deletes its image.
  out = Run({"ls-host", "ls-init", "ls-list", "ls-select=-1,0,1"});
  for (const std::string& entry : Entries(out)) EXPECT_NE(ImageOf(entry), killedImage) << entry;
  EXPECT_TRUE(fs::exists(Image(killedImage) + "/K1/men.tos"));
  // Status 4 is that of a selected, active image; finding it unchanged shows that the other
  // session did not touch is.log.
  EXPECT_EQ(StatusLine(Image(killedImage)), "4");

  killed.Kill(SIGKILL);
  // A death by signal is reported as 128 plus the signal number, so with SIGKILL being 9 this is
  // 137.
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  out = Run({"ls-host", "ls-init", "ls-list"});
  entries = Entries(out);
  // The killed session had no chance to write a final status. Its file said 4 while it ran, and
  // the listing now gives 2, unlike the 1 after a normal exit. The position is left open because
  // several images are listed.
  EXPECT_NE(std::find(entries.begin(), entries.end(), killedImage + "|-|2"), entries.end()) << "interrupted, offered";
  EXPECT_NE(std::find(entries.begin(), entries.end(), killedImage + "|K1|3"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), first + "|T2|3"), entries.end());
}

// The probe stops at a gate in the middle of making its image, which lets the test run a whole
// second session at that point and later kill a maker there.
TEST_F(Sessions, ANewImageIsHeldBeforeAnotherSessionCanListIt)
{
  // A session stopped while its new image is made, before it holds it.
  kostest::LiveChild maker(kostest::ProgramBeside(kProgram),
                           {"steps", "ls-host", "ls-gate", "ls-init", "ls-list", "ls-select=-1,0,1", "ls-islog"}, _env);
  std::vector<std::string> lines;
  const std::string gate = ReadUntil(maker, "gate=", lines);
  ASSERT_FALSE(gate.empty()) << "stopped in the making";
  // Skips the 5 characters of "gate="; the rest is the full path of the unfinished directory.
  const std::string unlisted = gate.substr(5);
  ASSERT_TRUE(fs::is_directory(unlisted));

  // Another session lists, selects and deletes what it was not given (on
  // the cache that the stopped one holds it would not list: it is told the
  // cache is the main one).
  auto out = Run({"ls-host", "ls-cache=0", "ls-init", "ls-list", "ls-select=-1,1,1"});
  EXPECT_EQ(Value(out, "list"), "00000000 n=1") << "only its own new image";
  const std::string other = ImageOf(Entries(out).at(0));
  EXPECT_TRUE(fs::is_directory(unlisted)) << "neither listed nor taken for abandoned";

  // Lets the maker go on. Its input is closed after this, since no further step of it waits for a
  // word.
  ASSERT_TRUE(maker.Send("go"));
  maker.CloseInput();
  EXPECT_EQ(ReadUntil(maker, "islog=", lines), "islog=4");
  EXPECT_EQ(Value(lines, "list"), "00000000 n=1") << "it listed before it made its image";
  // A session's own new image comes last in its listing, hence back() here.
  const std::string made = ImageOf(Entries(lines).back());
  EXPECT_EQ(maker.Wait(), 0);
  // The smaller name goes first to match the sorted result. The exact comparison also shows that
  // the unfinished directory left no third name behind.
  EXPECT_EQ(RootNames(), (std::vector<std::string>{std::min(made, other), std::max(made, other)}));
  EXPECT_EQ(StatusLine(Image(made)), "1");
  EXPECT_EQ(StatusLine(Image(other)), "1");

  // A maker killed there leaves its unlisted directory; the next listing
  // removes it.
  kostest::LiveChild killed(kostest::ProgramBeside(kProgram), {"steps", "ls-host", "ls-gate", "ls-init", "ls-list"},
                            _env);
  lines.clear();
  const std::string abandoned = ReadUntil(killed, "gate=", lines);
  ASSERT_FALSE(abandoned.empty());
  killed.Kill(SIGKILL);
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(fs::is_directory(abandoned.substr(5)));
  out = Run({"ls-host", "ls-init", "ls-list"});
  // The first 8 characters are the result code; the number of entries that follows is not the
  // point here.
  EXPECT_EQ(Value(out, "list").substr(0, 8), "00000000");
  EXPECT_FALSE(fs::exists(abandoned.substr(5)));
}

// Shows that removal depends on who holds the image at that moment: the same step runs twice in
// one session, first while this process holds the image and then after it has let go.
TEST_F(Sessions, AnImageLetGoAtActivationIsRemovedOnlyUnderItsHold)
{
  const std::string first = FirstSession();
  ASSERT_FALSE(first.empty());
  // This session offers the earlier image, chooses its own new one and lets
  // the earlier go at activation.
  kostest::LiveChild session(kostest::ProgramBeside(kProgram),
                             {"steps", "ls-host", "ls-init", "ls-list", "ls-select=-1,0,0", "ls-activate", "pause",
                              "ls-remove=0", "pause", "ls-remove=0"},
                             _env);
  std::vector<std::string> lines;
  // "paused" is the meeting point: once it is read, the steps before it are done and the session
  // waits for a word.
  ASSERT_EQ(ReadUntil(session, "paused", lines), "paused");
  ASSERT_EQ(Entries(lines).at(0), first + "|-|1");
  EXPECT_EQ(Value(lines, "activate"), "00000000");

  {
    // Meanwhile another process takes it.
    const kossessionimage::HeldFile taken(Image(first) + "/is.log");
    ASSERT_TRUE(taken.Held());
    ASSERT_TRUE(session.Send("go"));
    ASSERT_EQ(ReadUntil(session, "paused", lines), "paused");
    // The step reports success although it removed nothing, so the existence check below is what
    // shows that the image was spared.
    EXPECT_EQ(Value(lines, "remove"), "00000000");
    EXPECT_TRUE(fs::exists(Image(first) + "/T2/men.tos")) << "held by another process: left alone";
  }
  ASSERT_TRUE(session.Send("go"));
  session.CloseInput();
  // The session has to be over before the directory is checked, because the second removal runs
  // between "go" and its exit.
  EXPECT_EQ(session.Wait(), 0);
  EXPECT_FALSE(fs::exists(Image(first))) << "held by no one any more: removed";
}

// Marks an image as broken by editing its status, then lists it once with recovery asked for and
// once without.
TEST_F(Sessions, BrokenImagesAreDuplicatedThenDeletedOrOfferedWhenAsked)
{
  const std::string first = FirstSession();
  ASSERT_FALSE(first.empty());
  std::string text = ReadFile(Image(first) + "/is.log");
  // The status stands on a line of its own, so the line breaks are part of the search and a 1
  // inside another line is left alone. If no such line exists, replace throws and the test fails.
  text.replace(text.find("\n1\n"), 3, "\n6\n");
  ASSERT_TRUE(kostest::WriteFile(Image(first) + "/is.log", text));

  auto out = Run({"ls-host", "ls-init", "ls-list", "ls-select=-1,0,1"}, {{"PLM_RecoverBrokenLocalSaveImages", "1"}});
  // The code is a failure, yet the list is complete: the broken image, its two transactions and
  // the new image make 4.
  EXPECT_EQ(Value(out, "list"), "80004004 n=4") << "E_ABORT with the whole list";
  auto entries = Entries(out);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], first + "|-|1") << "offered when asked";
  const std::string copy = Root() + "_Backup_0/" + first;
  // The copy lies beside the application root, not in it, and carries 1, the offered status. The
  // original keeps 6, as the second copy below shows.
  EXPECT_EQ(StatusLine(copy), "1") << "duplicated for inspection, with the status it is offered with";
  EXPECT_TRUE(fs::exists(Image(first)));

  out = Run({"ls-host", "ls-init", "ls-list", "ls-select=-1,0,1"});
  EXPECT_EQ(Value(out, "list"), "80004004 n=1");
  entries = Entries(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(ImageOf(entries[0]), first);
  EXPECT_EQ(StatusLine(Root() + "_Backup_1/" + first), "6") << "incremental copies";
  EXPECT_FALSE(fs::exists(Image(first))) << "deleted at selection";
}

// The rebuilt cache does not stop Init, as the table of the last test shows. It is the selection
// of an earlier image that turns local save off, with reason 2 and no current image.
TEST_F(Sessions, SelectingAnEarlierImageWhenTheCacheWasEmptiedDropsLocalSave)
{
  const std::string first = FirstSession();
  ASSERT_FALSE(first.empty());
  const auto out = Run({"ls-host", "ls-cache=1", "ls-init", "ls-list", "ls-select=1,0,1", "ls-islog"});
  const auto entries = Entries(out);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], first + "|T2|3");
  EXPECT_EQ(Value(out, "select"), "00000000 reason=2 current=none");
  EXPECT_FALSE(fs::exists(Image(first))) << "the selected image too";
  EXPECT_FALSE(fs::exists(Image(ImageOf(entries[3])))) << "and the new one";
}

// Several steps run twice here, and Value returns the first answer, so the checks on cachechange,
// connection and remove concern the earlier run of each.
TEST_F(Sessions, ConnectionDoneAndRemovalNeverOfTheCurrentImage)
{
  const std::string first = FirstSession();
  ASSERT_FALSE(first.empty());
  const auto out = Run({"ls-host", "ls-init", "ls-cachechange", "ls-list", "ls-select=-1,0,1", "ls-connection=PXn",
                        "ls-cachechange", "ls-connection=srv", "ls-remove=1", "ls-remove=3,1,2", "ls-name=Second"});
  const auto entries = Entries(out);
  ASSERT_EQ(entries.size(), 4u);
  const std::string current = ImageOf(entries[3]);
  EXPECT_EQ(Value(out, "cachechange"), "00000001") << "before any connection";
  EXPECT_EQ(Value(out, "connection"), "00000001") << "PXn changes nothing";
  EXPECT_EQ(Value(out, "sim"), "srv") << "the session-image manager is told";
  EXPECT_EQ(Value(out, "remove"), "00000000") << "one of two transactions: the image stays";
  // Index 3, the current image, was named in the second removal and must survive it. Indexes 1 and
  // 2 are both transactions of the earlier image, which therefore goes.
  EXPECT_TRUE(fs::exists(Image(current))) << "the current image stays";
  EXPECT_FALSE(fs::exists(Image(first))) << "all of its listed transactions were named";
  EXPECT_EQ(Value(out, "name"), "00000000");
  EXPECT_EQ(ReadFile(Image(current) + "/is.log").find("\nSecond\n") != std::string::npos, true);
}

// Each row gets a process of its own because the decision is kept for the life of a process; the
// second Init in the same run shows that.
TEST_F(Sessions, InitDecidesOnceFromSwitchesCapabilityAndCache)
{
  struct Row {
    const char* name;
    kostest::EnvChanges env;
    bool host;
    const char* cache;
    // The text after "init=": the result code, then the reason that the coordinator ended with.
    const char* expected;
    const char* second = nullptr;  // when a second Init answers otherwise
  };
  // The rows fix an order of precedence: another cache beats activation, and activation beats both
  // deactivation and a missing capability. A deactivation variable counts even when its value is
  // empty.
  const Row rows[] = {
      {"host, main cache", {}, true, "0", "00000000 reason=0"},
      {"no capability", {}, false, "0", "00000001 reason=1"},
      {"deactivated", {{"PLM_DeactivateLocalSave", "1"}}, true, "0", "00000001 reason=1"},
      {"deactivated, other spelling", {{"PLM_DesactivateLocalSave", ""}}, true, "0", "00000001 reason=1"},
      {"activation beats both", {{"PLM_ActivateLocalSave", "1"}, {"PLM_DeactivateLocalSave", "1"}}, false, "0",
       "00000000 reason=0"},
      {"rebuilt main cache", {}, true, "1", "00000000 reason=0"},
      {"another cache", {}, true, "2", "00000001 reason=2"},
      {"another cache beats activation", {{"PLM_ActivateLocalSave", "1"}}, false, "2", "00000001 reason=2"},
      {"no cache: the full check's failure", {}, true, "fail", "80004005 reason=2", "00000001 reason=2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Steps steps;
    if (row.host) steps.push_back("ls-host");
    steps.push_back(std::string("ls-cache=") + row.cache);
    steps.push_back("ls-init");
    steps.push_back("ls-init");
    const auto out = Run(steps, row.env);
    // Just the two Init steps print a line, so the first line belongs to the first call and the
    // second line to the repeated one.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], std::string("init=") + row.expected);
    // In the failing row the first call gives 80004005 and the repeat gives 00000001, both with
    // reason 2: the failure is reported once, and the decision stays.
    EXPECT_EQ(out[1], row.second ? std::string("init=") + row.second : out[0]) << "a second Init changes nothing";
  }
}

}  // namespace
