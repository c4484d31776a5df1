// The host's handler of its helpers' error reports, each case in a probe of
// its own with the monitor on: the trace, the incident, the result's text.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

// Runs one probe process per table row and checks two things it leaves behind: what it printed on
// standard error and the trace files it wrote. RunRows gives each row a fresh trace directory, so
// the counts taken there belong to that row alone. AllFiles joins the files into one text and
// Count looks for the two trace lines in it. The first test drives the handler with a message
// built in the probe; the second scripts a real helper through the environment.
std::string AllFiles(const std::string& iRoot)
{
  std::string all;
  std::error_code ec;
  // A root that cannot be opened gives the end iterator, so the text stays empty. The order of the
  // files doesn't matter, as the callers just count lines.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(iRoot, ec))
    if (entry.is_regular_file(ec)) all += kostest::ReadFile(entry.path().string());
  return all;
}

// Counts matches that don't overlap: "aa" is found twice in "aaaa". iPart must not be empty, or
// the search would never move on.
std::size_t Count(const std::string& iText, const std::string& iPart)
{
  std::size_t n = 0;
  for (std::size_t at = iText.find(iPart); at != std::string::npos; at = iText.find(iPart, at + iPart.size())) ++n;
  return n;
}

// The second parameter is the helper's own text, so it has to match both the message the probe
// builds and the helper script below.
const std::string kIncident =
    "incident CIO_Open_SaveAsync_Error KOSQvxCuteIOErrors 2 CIO_Open_SaveAsync_Error|disk full in the helper\n";
const std::string kErrorTrace = "ERROR Message : 7 ; Message = disk full in the helper";
const std::string kAbortTrace = "Notify the callback to abort the save transaction";

// The two flags are separate because an error can be traced with no save to abort, as for a query
// or an orphan transaction.
struct Row {
  const char* what;
  std::vector<std::string> args;
  std::string script;  // of the helper, when there is one
  std::string out;
  bool traced, aborted;
};

void RunRows(const std::vector<Row>& iRows)
{
  for (const Row& row : iRows) {
    SCOPED_TRACE(row.what);
    kostest::TempDir traces;
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_error_handler_probe"), row.args,
                                     {{"QVX_MP_TRACE", "SFCD"},
                                      {"NUX_XML_TRACE", traces.path()},
                                      {"QVX_ASYNC_MIKOS_MASK", ""},
                                      {"QVX_ASYNC_MONITORING_VERBOSE", std::nullopt},
                                      {"KOS_DEVELOPMENT_STAGE", "1"},
                                      {"QVX_TIME_OUT", "1000"},
                                      {"QVX_ASYNC_WATCHKOS_WAITING_TIME", "3000"},
                                      {"QVX_NB_PROCESS_TO_START", "1"},
                                      {"KOS_HELPER_FAULT", ""},
                                      {"KOS_HELPER_SCRIPT", row.script}});
    // Leaves RunRows at the first probe that fails to exit with 0, skipping the later rows. In the
    // next check, output without "hr " becomes an empty string instead of making substr throw.
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    // What the probe printed, after the trace session's own line.
    EXPECT_EQ(r.err.substr(std::min(r.err.size(), r.err.find("hr "))), row.out);
    const std::string written = AllFiles(traces.path());
    // An exact count, so an error traced twice fails as well as one not traced.
    EXPECT_EQ(Count(written, kErrorTrace), row.traced ? 1u : 0u) << written;
    EXPECT_EQ(Count(written, kAbortTrace), row.aborted ? 1u : 0u) << written;
  }
}

// The handler called as the receiving stage calls it, on a helper proxy.
TEST(KOSQvxPowerIOMPErrorMsgHandler, TraceIncidentAndTheTransfersText)
{
  // The equal states, 18 and 18, show that the handler doesn't move the proxy on. A "vvs" line
  // appears just where the result took the text.
  RunRows({
      {"a stream transfer holding its result", {"vvs"}, "",
       "hr 00000000\nstate 18 18\nincidents 1\n" + kIncident + "vvs disk full in the helper\n", true, true},
      {"a query: the trace and the incident only", {"plmql"}, "",
       "hr 00000000\nstate 18 18\nincidents 1\n" + kIncident, true, false},
      {"no collector: the trace and the transfer's text", {"vvs", "nocollector"}, "",
       "hr 00000000\nstate 18 18\nincidents 0\nvvs disk full in the helper\n", true, true},
      {"a transaction no helper holds: the trace and the incident", {"orphan"}, "",
       "hr 00000000\nstate 18 18\nincidents 1\n" + kIncident, true, false},
      {"a message that is no error report: nothing", {"other"}, "", "hr 00000000\nstate 18 18\nincidents 0\n",
       false, false},
  });
}

// A real helper reports an error in the middle of its work; its end message
// then finishes the transaction.
TEST(KOSQvxPowerIOMPErrorMsgHandler, ARealHelpersErrorDuringATransferOrAQuery)
{
  // The same code and text as in kErrorTrace and kIncident.
  const std::string error = "error:7:disk full in the helper";
  // Although the script ends with "end:0", the callback gets 80004005: the earlier error decides
  // the outcome. In the hold row, "completed 0 00000000" means that no callback came, the code
  // being the probe's initial value.
  RunRows({
      {"during a transfer of a list of URLs", {"helper-vvs"}, "progress:1/2;" + error + ";progress:2/2;end:0",
       "hr 00000000\nwait 00000000\nstate 2\ncompleted 1 80004005\nincidents 1\n" + kIncident +
           "error disk full in the helper\n",
       true, true},
      {"the helper's state is left as it is", {"helper-vvs-hold"}, "progress:1/2;" + error + ";hold",
       "hr 00000000\nstate 18\ncompleted 0 00000000\nincidents 1\n" + kIncident + "error disk full in the helper\n",
       true, true},
      {"during a query: the trace and the incident only", {"helper-plmql"}, error + ";end:0",
       "hr 00000000\nwait 00000000\nstate 2\ncompleted 1 80004005\nincidents 1\n" + kIncident, true, false},
      {"no collector: the trace and the transfer's text", {"helper-vvs", "nocollector"},
       "progress:1/2;" + error + ";end:0",
       "hr 00000000\nwait 00000000\nstate 2\ncompleted 1 80004005\nincidents 0\nerror disk full in the helper\n",
       true, true},
  });
}

}  // namespace
