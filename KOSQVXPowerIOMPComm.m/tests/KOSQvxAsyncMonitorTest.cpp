/*
 * Checks the asynchronous process monitor from outside: each test starts the probe program with a
 * list of commands and an environment, then compares its standard output, its standard error and
 * the files it left. A separate process per run gives every case a fresh monitor and lets the exit
 * sequence be observed as well. Temporary directories take the trace output, so an unexpected file
 * shows up as an extra entry. Most runs end with the "atexit" command, whose line reports whether
 * trace files or the monitor outlived the monitor's own cleanup.
 */
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "KOSQvxMonitorProbeRun.h"

using kosmontest::RunProbe;

namespace {

// Takes the digits between the first "pid=" and the end of that line; gives an empty string when
// the probe printed none.
std::string Pid(const kostest::ProbeResult& r)
{
  const auto at = r.out.find("pid=");
  return at == std::string::npos ? std::string() : r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
}

// With no tracing variable passed, even "built" prints empty strings, so appended values are not
// collected. The commands cover plain, error and per-thread messages as well as an event, and none
// may create the monitor.
TEST(KOSQvxAsyncMonitor, OffWithoutSwitchesBuildsNothingAndMakesNoMonitor)
{
  kostest::TempDir tmp;
  // The working directory and TMPDIR are the same directory, so one check finds a stray file
  // written to either.
  const auto r = RunProbe({"chdir:" + tmp.path(), "built", "msg:513:2:-1:0:0:0:lost", "error:513:lost",
                           "msg:513:0:-1:0:0:1:lost", "event:VVS Async", "pid:7", "exists", "atexit"},
                          {{"TMPDIR", tmp.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "built=[]\ncopy=[]\nmonitor=0\natexit traces_open=0 monitor=0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(kosmontest::Entries(tmp.path(), "").empty());
}

TEST(KOSQvxAsyncMonitor, MessagesFormatEveryAppendedKind)
{
  const auto r = RunProbe({"built"}, {{"QVX_MP_TRACE", ""}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // The pieces follow each other without separators: a, -, 7, 2.5, -5000000000,
  // 18000000000000000000, 3, the UUID and the final mark. The copy must give the same text.
  const std::string text = "a-72.5-500000000018000000000000000000300112233-4455-6677-8899-aabbccddeeff!";
  EXPECT_EQ(r.out, "built=[" + text + "]\ncopy=[" + text + "]\n");
}

// One probe run: its environment, its commands and the exact console text between the pid line and
// the exit line.
struct ConsoleCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> steps;
  std::string expected;  // "<pid>" stands for the probe's pid
};

TEST(KOSQvxAsyncMonitor, ConsoleLines)
{
  // The level adds an audience and a kind, as the labels show: 513 is 512 + 1, Dev_System, while
  // 514 is 512 + 2, Dev_Functional. Without the verbose switch, 1025 prints only in its error
  // form. A first collapsible message prints in full and the next as a single dot, which is why
  // the line after it starts with ".->"; a plain message ends the run, so c3 is full again. The
  // short form collapses too, as c4 shows. Related process -1 prints NONE and 0 prints ALL.
  const ConsoleCase cases[] = {
      {"system kind only",
       {{"QVX_MP_TRACE", "S"}},
       {"msg:513:0:-1:0:0:0:one", "msg:520:0:-1:0:0:0:debug", "msg:1025:0:-1:0:0:0:verbose info",
        "msg:1025:2:-1:0:0:0:verbose error", "msg:514:0:-1:0:0:0:functional"},
       "->[MP Async - Dev_System ; ZOLTA process <pid> ; P: NONE] : one\n"
       "->[MP Async - Verb_System ; ZOLTA process <pid> ; P: NONE] : verbose error\n"},
      {"verbose switch",
       {{"QVX_MP_TRACE", "S"}, {"QVX_ASYNC_MONITORING_VERBOSE", "1"}},
       {"msg:1025:0:-1:0:0:0:verbose info"},
       "->[MP Async - Verb_System ; ZOLTA process <pid> ; P: NONE] : verbose info\n"},
      {"kinds and audiences",
       {{"QVX_MP_TRACE", "SFCD"}},
       {"msg:257:0:-1:0:0:0:a", "msg:514:0:-1:0:0:0:b", "msg:2052:0:-1:0:0:0:c", "msg:8:0:-1:0:0:0:d"},
       "->[MP Async - User_System ; ZOLTA process <pid> ; P: NONE] : a\n"
       "->[MP Async - Dev_Functional ; ZOLTA process <pid> ; P: NONE] : b\n"
       "->[MP Async - UQT_Comm ; ZOLTA process <pid> ; P: NONE] : c\n"
       "->[MP Async - Debug ; ZOLTA process <pid> ; P: NONE] : d\n"},
      {"collapsing",
       {{"QVX_MP_TRACE", "S"}},
       {"msg:513:0:-1:0:1:0:c1", "msg:513:0:-1:0:1:0:c2", "msg:513:0:-1:0:0:0:plain", "msg:513:0:-1:0:1:0:c3",
        "short:513:c4", "msg:513:0:-1:0:0:0:end"},
       "->[MP Async - Dev_System ; ZOLTA process <pid> ; P: NONE] : c1\n"
       ".->[MP Async - Dev_System ; ZOLTA process <pid> ; P: NONE] : plain\n"
       "->[MP Async - Dev_System ; ZOLTA process <pid> ; P: NONE] : c3\n"
       ".->[MP Async - Dev_System ; ZOLTA process <pid> ; P: NONE] : end\n"},
      {"related processes",
       {{"QVX_MP_TRACE", "S"}},
       {"msg:513:0:-1:0:0:0:x", "msg:513:0:0:0:0:0:x", "msg:513:0:42:0:0:0:x"},
       "->[MP Async - Dev_System ; ZOLTA process <pid> ; P: NONE] : x\n"
       "->[MP Async - Dev_System ; ZOLTA process <pid> ; P: ALL] : x\n"
       "->[MP Async - Dev_System ; ZOLTA process <pid> ; P: 42] : x\n"},
      {"process kinds",
       {{"QVX_MP_TRACE", "S"}},
       {"appli:2", "msg:513:0:-1:0:0:0:x", "appli:3", "msg:513:0:-1:0:0:0:x", "appli:4", "msg:513:0:-1:0:0:0:x",
        "appli:1", "pid:99", "msg:513:0:-1:0:0:0:x"},
       "<-[MP Async - Dev_System ; VVS process <pid> ; P: NONE] : x\n"
       "<-[MP Async - Dev_System ; PLMQL process <pid> ; P: NONE] : x\n"
       "--[MP Async - Dev_System ; Unknown process <pid> ; P: NONE] : x\n"
       "->[MP Async - Dev_System ; ZOLTA process 99 ; P: NONE] : x\n"},
  };
  for (const auto& c : cases) {
    kostest::TempDir tmp;
    auto env = c.env;
    env["TMPDIR"] = tmp.path();
    // The pid is asked for first, so it is known whatever the case does later, including "pid:99",
    // which changes only what the monitor prints.
    std::vector<std::string> steps{"getpid"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    steps.push_back("atexit");
    const auto r = RunProbe(steps, env);
    ASSERT_TRUE(r.Exited(0)) << c.name << ": " << r.Describe();
    const std::string pid = Pid(r);
    ASSERT_FALSE(pid.empty()) << r.out;
    std::string expected = c.expected;
    // Ends because the digits put in place of the marker cannot contain it again.
    for (size_t p; (p = expected.find("<pid>")) != std::string::npos;) expected.replace(p, 5, pid);
    EXPECT_EQ(r.out, "pid=" + pid + "\n" + expected + "atexit traces_open=0 monitor=0\n") << c.name;
    // The console alone starts no trace session.
    EXPECT_TRUE(kosmontest::Entries(tmp.path(), "").empty()) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Keeps the order of the nodes, so one comparison checks count, order and text together.
std::vector<std::string> InfoTexts(const std::vector<kosmontest::Node>& iNodes)
{
  std::vector<std::string> texts;
  for (const auto& n : iNodes) texts.push_back(n["Info"]);
  return texts;
}

// Optional children appear only when they add something: RelatedPID is missing for -1, Transaction
// for marker 0, and Pid while the process keeps its own id. Setting that same id with "ownpid"
// therefore adds nothing, but "pid:77" does.
TEST(KOSQvxAsyncMonitor, NodesCarryTheirChildrenOnlyWhenTheySayMore)
{
  kostest::TempDir base;
  const auto r = RunProbe({"msg:513:0:-1:0:0:0:first", "caller:src/a.cpp:12", "msg:513:1:0:2:0:0:second",
                           "msg:513:2:5:1:0:0:third", "caller:main.cpp:3", "thread:msg:513:0:-1:0:0:0:other thread",
                           "msg:513:0:-1:0:0:0:main again", "ownpid", "msg:513:0:-1:0:0:0:own pid", "pid:77",
                           "msg:513:0:-1:0:0:0:moved", "event:VVS Async", "thread:event:Lib Async", "otherevent",
                           "atexit"},
                          {{"NUX_XML_TRACE", base.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "atexit traces_open=0 monitor=0\n");
  const auto nodes = kosmontest::SessionNodes(base.path());
  // An event's text is its source name followed by its joined values: 42, 2.5, txt, 5000000000 and
  // true give "422.5txt5000000000true". The "otherevent" command leaves no node. This must be an
  // assertion, since the loop below indexes the expected rows by node.
  ASSERT_EQ(InfoTexts(nodes), (std::vector<std::string>{"first", "second", "third", "other thread", "main again",
                                                         "own pid", "moved", "VVS Async: 422.5txt5000000000true",
                                                         "Lib Async: from a thread"}));
  struct Expect {
    const char* type;
    const char* caller;
    const char* related;
    const char* transaction;
    const char* pid;
  };
  // The value compared when a node has no such child, which keeps a missing child apart from an
  // empty one.
  const char* absent = "<absent>";
  // Rows follow the order of the texts above. A caller position serves one message: "second" uses
  // src/a.cpp#12 and "third" already shows NO_FILE. The message from the other thread leaves
  // main.cpp#3 unused for "main again".
  const Expect expected[] = {
      {"Info", "", absent, absent, absent},
      {"Warning", "src/a.cpp#12", "0", "2", absent},
      {"Error", "NO_FILE", "5", "1", absent},
      {"Info", "", absent, absent, absent},  // the position is the thread's own
      {"Info", "main.cpp#3", absent, absent, absent},
      {"Info", "NO_FILE", absent, absent, absent},
      {"Info", "NO_FILE", absent, absent, "77"},
      {"Warning", "NO_FILE", "77", absent, "77"},
      {"Info", "", "77", absent, "77"},
  };
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i]["Info"]);
    EXPECT_EQ(nodes[i].type, expected[i].type);
    EXPECT_EQ(nodes[i]["CallerFile"], expected[i].caller);
    EXPECT_EQ(nodes[i]["RelatedPID"], expected[i].related);
    EXPECT_EQ(nodes[i]["Transaction"], expected[i].transaction);
    EXPECT_EQ(nodes[i]["Pid"], expected[i].pid);
    EXPECT_TRUE(nodes[i].Has("SyncId"));
  }
  // No message here asks for a per-thread file.
  EXPECT_TRUE(kosmontest::Entries(base.path(), "", ".traces").empty());
}

// The mask names what to leave out, and setting it replaces the default, which drops 514 and 1025.
// DEBUG+USER drops 520 and 257; DEV drops 513, 514 and 520, which all contain 512. An unknown name
// masks nothing and does not spoil the names beside it. Each message text is its own level, so the
// kept lists read as levels.
TEST(KOSQvxAsyncMonitor, MaskKeepsLevelsOutOfTheTrace)
{
  const struct {
    const char* mask;  // null: unset
    std::vector<std::string> kept;
  } cases[] = {
      {nullptr, {"513", "520", "257"}},
      {"DEBUG+USER", {"513", "514", "1025"}},
      {"BOGUS", {"513", "514", "520", "257", "1025"}},
      {"DEV+BOGUS", {"257", "1025"}},
      {"TYPE", {}},
  };
  for (const auto& c : cases) {
    kostest::TempDir base;
    std::map<std::string, std::string> env{{"NUX_XML_TRACE", base.path()}};
    // A null mask leaves the variable unset, which is the only way to test the default.
    if (c.mask) env["QVX_ASYNC_MIKOS_MASK"] = c.mask;
    const auto r = RunProbe({"msg:513:0:-1:0:0:0:513", "msg:514:0:-1:0:0:0:514", "msg:520:0:-1:0:0:0:520",
                             "msg:257:0:-1:0:0:0:257", "msg:1025:2:-1:0:0:0:1025"},
                            env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(InfoTexts(kosmontest::SessionNodes(base.path())), c.kept) << (c.mask ? c.mask : "default");
  }
}

TEST(KOSQvxAsyncMonitor, StampsWithinOneTickAndAcrossMarkers)
{
  kostest::TempDir base;
  const auto r = RunProbe({"fixtick:1700000000:5", "msg:513:0:-1:0:0:0:a", "msg:513:0:-1:0:0:0:b",
                           "msg:513:0:-1:2:0:0:sent", "msg:513:0:-1:1:0:0:received", "fixtick:1700000000:6",
                           "msg:513:0:-1:0:0:0:next tick"},
                          {{"NUX_XML_TRACE", base.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const auto nodes = kosmontest::SessionNodes(base.path());
  ASSERT_EQ(nodes.size(), 5u);
  // The clock in units of 100 ns counted from 1601, which lies 11644473600 seconds before 1970.
  // The 5 microseconds of "fixtick" become 50 units.
  const std::uint64_t tick = (1700000000ull + 11644473600ull) * 10000000ull + 50ull;
  // Each tick has room for 100 stamps and numbering starts in the middle, at 50. The result,
  // 13344473600000005050, exceeds the signed 64-bit range, hence the unsigned type.
  const std::uint64_t first = tick * 100 + 50;
  // The second message gets the next number. The third, with marker 2, would be first + 2 but lies
  // 10 lower, ahead of the others in its tick; marker 1 keeps its place at first + 3. One
  // microsecond later is 10 units, and numbering restarts at 50.
  const std::uint64_t stamps[] = {first, first + 1, first - 8, first + 3, (tick + 10) * 100 + 50};
  for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(nodes[i]["SyncId"], std::to_string(stamps[i])) << i;
}

TEST(KOSQvxAsyncMonitor, MalformedEventsAreDropped)
{
  kostest::TempDir base;
  // The first message creates the monitor that "badevents" needs; without it the probe would exit
  // with 3.
  const auto r = RunProbe({"msg:513:0:-1:0:0:0:first", "badevents"}, {{"NUX_XML_TRACE", base.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "alive\n");
  EXPECT_EQ(InfoTexts(kosmontest::SessionNodes(base.path())), std::vector<std::string>{"first"});
}

// A thread that once failed to open its file stays without one: "lost again" is dropped although
// descriptors are free by then. A new thread makes its own attempt and succeeds. "start" comes
// first so that the session is open before the descriptors run out.
TEST(KOSQvxAsyncMonitor, ThreadWithoutFileLosesItsLines)
{
  kostest::TempDir base;
  const auto r = RunProbe({"msg:513:0:-1:0:0:0:start", "nofile", "msg:513:0:-1:0:0:1:lost", "freefiles",
                           "msg:513:0:-1:0:0:1:lost again", "thread:msg:513:0:-1:0:0:1:kept", "atexit"},
                          {{"NUX_XML_TRACE", base.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "atexit traces_open=0 monitor=0\n");
  EXPECT_EQ(InfoTexts(kosmontest::SessionNodes(base.path())), std::vector<std::string>{"start"});
  const auto files = kosmontest::Entries(base.path(), "Session_NUX_", ".traces");
  ASSERT_EQ(files.size(), 1u);
  const auto lines = kosmontest::Lines(kostest::ReadFile(files[0]));
  // The single line also proves that neither lost message was written late to the other thread's
  // file.
  ASSERT_EQ(lines.size(), 1u);
  // The message text is the ninth field of a line.
  EXPECT_EQ(kosmontest::SepFields(lines[0])[8], "kept");
}

// With the trace on standard error there is no session directory to hold per-thread files. Such
// lines must be dropped, neither mixed into the stream nor written to the working or temporary
// directory, while ordinary nodes still reach the stream.
TEST(KOSQvxAsyncMonitor, StandardStreamTraceWritesNoFile)
{
  kostest::TempDir cwd, tmp;
  const auto r = RunProbe({"chdir:" + cwd.path(), "msg:513:0:-1:0:0:1:lost", "thread:event:VVS Async",
                           "msg:513:0:-1:0:0:0:node", "atexit"},
                          {{"NUX_XML_TRACE", "stderr"}, {"TMPDIR", tmp.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "atexit traces_open=0 monitor=0\n");
  EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("from a thread"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("<Info>node</Info>"), std::string::npos) << r.err;
  EXPECT_TRUE(kosmontest::Entries(cwd.path(), "").empty());
  EXPECT_TRUE(kosmontest::Entries(tmp.path(), "").empty());
}

// Here only the monitoring switch is set, with no trace destination, so the session goes to a
// default directory under TMPDIR.
TEST(KOSQvxAsyncMonitor, FilesGoBesideTheSessionThatMonitoringAloneStarts)
{
  kostest::TempDir tmp;
  const auto r = RunProbe({"thread:msg:513:0:-1:0:0:1:line", "atexit"},
                          {{"QVX_ASYNC_MONITORING", "1"}, {"TMPDIR", tmp.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // The directory name ends in the user id, for example NuxTraces-1000 for user 1000.
  const std::string base = tmp.File("NuxTraces-" + std::to_string(::getuid()));
  EXPECT_EQ(kosmontest::Entries(base, "Session_NUX_", ".traces").size(), 1u);
  // Without the suffix filter, the same prefix also matches the session directory, so file and
  // directory must lie side by side.
  EXPECT_EQ(kosmontest::Entries(base, "Session_NUX_").size(), 2u) << "the file and the session directory";
}

}  // namespace
