// Probe program of the monitor trace tests: runs the commands of its
// arguments in order, in a process whose environment the test chose.

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "KOSExitCallback.h"
#include "KOSPlxEventController.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSSysTime.h"
#include "KOSThreads.h"
#include "KOSUuid.h"

namespace {

using Monitor = KOSQvxAsyncProcessMonitor;

std::vector<int> gFiller;  // descriptors taken by "nofile"

// Splits at each colon and always returns at least one field, so main may read f[0] unchecked.
// Neighbouring colons give an empty field. For the last field, npos minus start is an oversized
// count that substr cuts to the end of the text.
std::vector<std::string> Fields(const std::string& iCommand)
{
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = iCommand.find(':', start);
    out.push_back(iCommand.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// The rest of the command after iSkip fields (a message may hold colons).
std::string Rest(const std::string& iCommand, int iSkip)
{
  size_t at = 0;
  for (int i = 0; i < iSkip && at != std::string::npos; ++i) {
    at = iCommand.find(':', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? std::string() : iCommand.substr(at);
}

// Resolves each entry of /proc/self/fd to its file and counts those whose name ends in ".traces".
// An entry whose link cannot be read, such as one closed meanwhile, is skipped.
int CountOpenTraceFiles()
{
  int count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.size() > 7 && target.compare(target.size() - 7, 7, ".traces") == 0) ++count;
  }
  return count;
}

// Runs after the monitor's own exit callback (priority 1).
int ReportAtExit(int iArgument)
{
  std::printf("atexit traces_open=%d monitor=%d\n", CountOpenTraceFiles(),
              Monitor::_asyncMonitorInstance.load() ? 1 : 0);
  std::fflush(stdout);
  return iArgument;
}

// Registers both events at every use, so no command depends on an earlier one having set up the
// source.
KOSPlxEventSource* Source(const std::string& iName)
{
  KOSPlxEventSource* source = KOSPlxEventController::get().AddSource(iName.c_str());
  source->AddEvent("AsyncTrace", 1);
  source->AddEvent("Other", 2);
  return source;
}

}  // namespace

// Exit codes tell the test what stopped the run: 2 for an unknown command or one with the wrong
// number of fields, 3 for "badevents" without a monitor, 4 for a failed chdir. A number that
// std::stoi cannot parse throws, and nothing here catches it.
int main(int argc, char** argv)
{
  for (int a = 1; a < argc; ++a) {
    const std::string cmd = argv[a];
    const std::vector<std::string> f = Fields(cmd);
    const std::string& op = f[0];
    if (op == "msg" && f.size() >= 8) {
      // msg:level:severity:related:marker:collapsible:perthread:text
      Monitor::TraceAsyncMessage(KOSQvxAsyncMonitorString(Rest(cmd, 7).c_str()), std::stoi(f[1]), std::stoi(f[3]),
                                 std::stoi(f[4]), f[5] == "1", static_cast<AsyncTraceWarningLevel>(std::stoi(f[2])),
                                 f[6] == "1");
    } else if (op == "short" && f.size() >= 3) {
      // This overload takes the level before the message, and the text starts after two fields.
      Monitor::TraceAsyncMessage(std::stoi(f[1]), KOSQvxAsyncMonitorString(Rest(cmd, 2).c_str()), 0);
    } else if (op == "error" && f.size() >= 3) {
      Monitor::TraceAsyncMessageError(KOSQvxAsyncMonitorString(Rest(cmd, 2).c_str()), std::stoi(f[1]), -1, 0, false);
    } else if (op == "caller" && f.size() == 3) {
      Monitor::SetCallerInfo(f[1].c_str(), std::stoi(f[2]));
    } else if (op == "pid" && f.size() == 2) {
      Monitor::SetNewPid(std::stoi(f[1]));
    } else if (op == "appli" && f.size() == 2) {
      KOSQvxAsyncMPConstants::GetAsyncMPConstants()->SetCurrentAppli(
          static_cast<KOSQvxAsyncProcessConstants::Appli>(std::stoi(f[1])));
    } else if (op == "built") {
      // The results of operator+ are dropped because it appends to m itself. The integers are
      // chosen beyond 32 bits and, for 18000000000000000000, beyond the signed 64-bit range, so a
      // narrowed overload would show in the output.
      KOSQvxAsyncMonitorString m("a");
      m + KOSUnicodeString("-") + 7 + 2.5;
      m + std::int64_t(-5000000000) + std::uint64_t(18000000000000000000ull) + 3u;
      m + KOSUuid("00112233-4455-6677-8899-aabbccddeeff") + KOSQvxAsyncMonitorString("!");
      std::printf("built=[%s]\n", m.StringRef().ConvertToUTF8().c_str());
      const KOSQvxAsyncMonitorString copy(m);
      std::printf("copy=[%s]\n", copy.StringRef().ConvertToUTF8().c_str());
    } else if (op == "exists") {
      std::printf("monitor=%d\n", Monitor::_asyncMonitorInstance.load() ? 1 : 0);
    } else if (op == "fixtick" && f.size() == 3) {
      const HLMSysTimeOfDay fixed{std::stoll(f[1]), std::stoi(f[2])};
      KOSSysSetFixedTimeOfDay(&fixed);
    } else if (op == "events" && f.size() == 4) {
      // events:threads:count:source. Thread 0 prints under the alias 4242.
      KOSPlxEventSource* source = Source(f[3]);
      // The barrier needs the exact number of threads, since each of them arrives at it twice.
      const int threads = std::stoi(f[1]), count = std::stoi(f[2]);
      std::vector<std::thread> pool;
      // Each thread writes only its own slot and main reads after the joins, so no lock is needed.
      std::vector<unsigned> tids(threads);
      // All threads live at once, so none reuses the id of another.
      std::barrier sync(threads);
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([=, &tids, &sync] {
          tids[t] = KOSThreads::GetCurrentThreadId();
          // The alias is set before the first wait, hence before this thread emits anything.
          if (t == 0) Monitor::SetNewTid(4242);
          sync.arrive_and_wait();
          // The first two values are the severity and the level; the values after them form the
          // text.
          for (int i = 0; i < count; ++i) source->Emit("AsyncTrace").Add(0).Add(513).Add("line ").Add(i).Commit();
          // Holds every thread until all have emitted, which keeps their ids distinct for the
          // whole run.
          sync.arrive_and_wait();
        });
      for (auto& t : pool) t.join();
      for (int t = 0; t < threads; ++t) std::printf("thread=%u%s\n", tids[t], t == 0 ? " alias=4242" : "");
    } else if (op == "event" && f.size() == 2) {
      // One event on this thread with values of several kinds.
      Source(f[1])->Emit("AsyncTrace").Add(1).Add(513).Add(42).Add(2.5).Add("txt").Add(5000000000LL).Add(true).Commit();
    } else if (op == "otherevent") {
      Source("VVS Async")->Emit("Other").Add(0).Add(513).Add("not traced").Commit();
    } else if (op == "badevents") {
      // Needs a monitor made by an earlier command. Receive is called directly to deliver a
      // context with no source; the next two events lack a level and carry text as severity.
      // Reaching "alive" shows that none of them ended the process.
      KOSPlxEventListener* listener = Monitor::_asyncMonitorInstance.load();
      if (!listener) return 3;
      KOSPlxEventContext noSource;
      noSource.event.name = "AsyncTrace";
      noSource.Add(0).Add(513).Add("no source");
      listener->Receive(noSource);
      Source("Lib Async")->Emit("AsyncTrace").Add(0).Commit();
      Source("Lib Async")->Emit("AsyncTrace").Add("x").Add(513).Add("bad severity").Commit();
      std::printf("alive\n");
    } else if (op == "race" && f.size() == 2) {
      // There is no barrier here; the threads simply start calling at once, and as a first command
      // they may all find no monitor yet.
      std::vector<std::thread> pool;
      for (int t = 0; t < std::stoi(f[1]); ++t)
        pool.emplace_back([] { Monitor::TraceAsyncMessage(513, KOSQvxAsyncMonitorString("racer"), -1, 0, false); });
      for (auto& t : pool) t.join();
    } else if (op == "thread") {
      // The rest of the command, as one command, on a new thread.
      std::thread([&] {
        const std::string inner = Rest(cmd, 1);
        const std::vector<std::string> g = Fields(inner);
        if (g[0] == "msg" && g.size() >= 8)
          Monitor::TraceAsyncMessage(KOSQvxAsyncMonitorString(Rest(inner, 7).c_str()), std::stoi(g[1]),
                                     std::stoi(g[3]), std::stoi(g[4]), g[5] == "1",
                                     static_cast<AsyncTraceWarningLevel>(std::stoi(g[2])), g[6] == "1");
        else if (g[0] == "event" && g.size() == 2)
          Source(g[1])->Emit("AsyncTrace").Add(0).Add(513).Add("from a thread").Commit();
      }).join();
    } else if (op == "getpid") {
      std::printf("pid=%d\n", static_cast<int>(::getpid()));
    } else if (op == "ownpid") {
      Monitor::SetNewPid(static_cast<int>(::getpid()));
    } else if (op == "chdir" && f.size() == 2) {
      if (::chdir(f[1].c_str()) != 0) return 4;
    } else if (op == "atexit") {
      hlm::internal::v1::exit_callback(&ReportAtExit, 2);
    } else if (op == "nofile") {
      // No descriptor left: per-thread files cannot be opened.
      int top = 0;
      // Finds the highest open descriptor, which the lowered limit must still cover.
      for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) top = fd;
      // Only the soft limit drops to top + 1; the hard limit stays at 4096 so that "freefiles" can
      // raise the soft one again.
      const rlimit limit{static_cast<rlim_t>(top + 1), static_cast<rlim_t>(4096)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      // Fills the gaps below the limit until open fails. With 0, 1, 2 and 5 open, the limit
      // becomes 6 and this takes 3 and 4. The limit must be lowered first, or the loop would run
      // up to the old one.
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) gFiller.push_back(fd);
    } else if (op == "freefiles") {
      for (int fd : gFiller) ::close(fd);
      gFiller.clear();
      const rlimit limit{static_cast<rlim_t>(4096), static_cast<rlim_t>(4096)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
    // Flushed after each command so that its output is kept even if a later command ends the
    // process abruptly.
    std::fflush(stdout);
  }
  return 0;
}
