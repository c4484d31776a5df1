// Opening and closing of the XML trace session.

#include "KOSQvsXmlTraces.h"

#include <cstdio>
#include <optional>

#include <unistd.h>

#include "KOSEnv.h"
#include "KOSPlxTextFileReader.h"
#include "HLMSysPath.h"
#include "KOSFile.h"
#include "KOSProcess.h"
#include "KOSSysTime.h"
#include "KOSTime.h"
#include "KOSQvsXmlSessionState.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxAsyncServices.h"

using Lock = std::lock_guard<std::recursive_mutex>;

// The logged-error hook (KOSQvsXmlLogErrorHook.cpp) is on while a session is
// open.
void KOSQvsSetLogErrorHook(bool iOn);

namespace {

// Goes through the accessor on each call, so the functions here work on the one state that
// KOSQvsXmlSessionState::Get hands out.
KOSQvsXmlSessionState& S() { return KOSQvsXmlSessionState::Get(); }

std::optional<std::string> ReadVariable(const char* iName)
{
  const char* v = KOSGetEnv(iName);
  // An unset variable gives nullopt, one set to nothing gives an empty string; StartTrace relies
  // on the difference when it tests which switch is present.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The switches read at the first start, once per process.
struct StartSwitches {
  std::optional<std::string> nuxXmlTrace, asyncMonitoring, wozapOutput;
};
// The copies are taken before StartTrace puts its own value into NUX_XML_TRACE. A later session of
// the same process therefore still sees that variable as unset here and goes through the private
// directory again.
const StartSwitches& Switches()
{
  static const StartSwitches s{ReadVariable("NUX_XML_TRACE"), ReadVariable("QVX_ASYNC_MONITORING"),
                               ReadVariable("WOZAPOUTPUT")};
  return s;
}

int ConfiguredVerboseMode()
{
  // Read at the first call and kept, so changing the variable afterwards has no effect in this
  // process.
  static const int level = KOSPlxGetIntEnvValue("NUX_XML_TRACE_VERB", 0);
  return level;
}

// Drops what may not appear in the trace base path: spaces outside double
// quotes, < > " | ? * (a quote that opens or closes a quoted part stays), and
// a colon unless a slash or backslash follows it.
std::string CleanPath(const std::string& iPath)
{
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < iPath.size(); ++i) {
    const char c = iPath[i];
    // A quote right after a backslash does not switch the quoted state; it falls through to the
    // filter below and is dropped. For example, C:/my dir becomes C:/mydir, while "C:/my dir" in
    // quotes keeps its space, and a:b becomes ab.
    if (c == '"' && (i == 0 || iPath[i - 1] != '\\')) {
      quoted = !quoted;
      out += c;
      continue;
    }
    if (c == ' ' && !quoted) continue;
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') continue;
    if (c == ':' && !(i + 1 < iPath.size() && (iPath[i + 1] == '/' || iPath[i + 1] == '\\'))) continue;
    out += c;
  }
  return out;
}

// A directory of this user only, for the traces asked for by
// "QVX_ASYNC_MONITORING" alone; empty when none can be made safely.
std::string PrivateTraceBase()
{
  std::string tmp;
  if (FAILED(KOSGetTempDirectory(tmp))) return {};
  // The user id is part of the name, so two users sharing one temporary directory get separate
  // bases, such as NuxTraces-1000 and NuxTraces-1001.
  const std::string base = KOSMakePath(tmp, "NuxTraces-" + std::to_string(::getuid()));
  return SUCCEEDED(KOSMakePrivateDirectory(base)) ? base : std::string();
}

void ReadStackRequests(KOSQvsXmlSessionState& s)
{
  // The file is looked for in the base directory, not in the new session directory, so one request
  // file serves successive sessions.
  KOSPlxTextFileReader reader(KOSUnicodeString(s.directory + "/StackRequest.conf"));
  KOSPlxUTF8String read;
  while (reader.ReadLine(read) == S_OK) {
    const std::string line(read.view());
    const size_t eq = line.find('=');
    // Exactly one equals sign is required: PARAM=a is taken, PARAM and PARAM=a=b are skipped.
    // Nothing is trimmed, so a space before the sign also makes the key unknown.
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const KOSUnicodeString value(line.substr(eq + 1));
    if (key == "STACKREQUEST") s.stackRequest.push_back(value);
    else if (key == "PARAM") s.aliasRequest.push_back(value);
  }
}

std::string LaunchText()
{
  std::string text = "Tool has been launched on ";
  KOSZOLTALevelInfo level;
  // The process id, executable name and verbosity also depend on this call; when it fails, the
  // text is the opening phrase alone.
  if (KOSGetZOLTALevelInfo(level) == 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d#", level.version, level.release, level.servicePack, level.hotFix);
    text += buf;
    text += level.text + ". OS=" + KOSAdmMainEnv::GetOS();
    std::snprintf(buf, sizeof buf, ", PID=%u", static_cast<unsigned>(KOSGetProcessId()));
    text += buf;
    text += ", exeName=" + KOSGetAppName();
    std::snprintf(buf, sizeof buf, ", VerboseMode=%d", ConfiguredVerboseMode());
    text += buf;
    text += std::string(", KOSDevelopmentStage=") + (KOSDevelopmentStage(0) ? "1" : "0");
  }
  return text;
}

// Creates the session directory and its four subdirectories; prints the
// failure and returns false on the first that cannot be made.
bool MakeSessionDirectories(KOSQvsXmlSessionState& s)
{
  const std::int64_t now = KOSTime::Now().GetSeconds();
  std::string name = "Session_NUX_" + KOSFormatTime(now, "%y-%m-%d_h%Hm%Ms%S", false) + "_ZOLTA_" +
                     std::to_string(KOSQvxAsyncPrivateServices().GetMasterProcessId());
  // Separates processes that share a master and start within the same second. With master 4242,
  // the master's name ends in _ZOLTA_4242 and that of process 4310 in _ZOLTA_4242_AP_4310.
  if (!KOSQvxAsyncServices::IsAsyncMaster()) name += "_AP_" + std::to_string(static_cast<unsigned>(KOSGetProcessId()));
  s.sessionDir = s.directory + "/" + name;
  s.stackDir = s.sessionDir + "/Stacks";
  s.trsDir = s.sessionDir + "/NuxDebugDir";
  s.errorStackDir = s.sessionDir + "/ErrorStacks";
  const struct {
    std::string path;
    const char* what;
  } dirs[] = {{s.sessionDir, "Session"},
              {s.sessionDir + "/Data", "Data"},
              {s.stackDir, "Stack"},
              {s.trsDir, "TrsModif"},
              {s.errorStackDir, "Error"}};
  for (const auto& d : dirs)
    if (FAILED(HLMSysPath(d.path).MakeDirectory(false))) {
      std::fprintf(stderr, "[E] NUX_XML_TRACE : FATAL, Cannot Create %s Directory. No traces will be generated.\n",
                   d.what);
      return false;
    }
  return true;
}

// Forgets the paths without touching the disk. Afterwards returnTrsModifDirectoryPath answers with
// an empty path.
void ClearSessionPaths(KOSQvsXmlSessionState& s)
{
  s.directory.clear();
  s.sessionDir.clear();
  s.stackDir.clear();
  s.trsDir.clear();
  s.errorStackDir.clear();
}

}  // namespace

KOSQvsXmlTraces::KOSQvsXmlTraces()
{
  // Only the two request lists are emptied; a running session and its start count are left alone.
  Lock lock(S().mutex);
  S().stackRequest.clear();
  S().aliasRequest.clear();
}

// Gives back one start, so the session closes here only if no other start is outstanding.
KOSQvsXmlTraces::~KOSQvsXmlTraces() { StopTrace(); }

// Hands out the live flag by reference: a caller can keep it and poll it without taking the
// session lock.
const std::atomic<unsigned char>& KOSQvsXmlTraces::IsActive() { return S().isActive; }

// The configured level counts only while a session is open; otherwise the answer is 0 whatever the
// environment says.
int KOSQvsXmlTraces::GetVerboseMode() { return S().isActive.load() ? ConfiguredVerboseMode() : 0; }

void KOSQvsXmlTraces::flush()
{
  Lock lock(S().mutex);
  S().stream.flush();
}

KOSUnicodeString KOSQvsXmlTraces::returnTrsModifDirectoryPath()
{
  Lock lock(S().mutex);
  return KOSUnicodeString(S().trsDir);
}

HRESULT KOSQvsXmlTraces::CopyRessourceFile(const std::string& iName, const std::string& iDirectory)
{
  // The search list is read at the first copy and kept for the process.
  static const std::string list = [] {
    const char* v = KOSGetEnv("KOSGraphicPath");
    return std::string(v ? v : "");
  }();
  std::string found;
  if (FAILED(KOSFindPath(iName, list, found))) return E_FAIL;
  return KOSFCopy(found, KOSMakePath(iDirectory, iName));
}

HRESULT KOSQvsXmlTraces::StartTrace()
{
  const StartSwitches& sw = Switches();
  auto& s = S();
  Lock lock(s.mutex);
  // The start is counted before any step that can fail. Each call therefore needs its own
  // StopTrace, even one that returned -1 or opened nothing, and no new attempt is made until the
  // count is back to 0.
  if (++s.nbStartTrace > 1) return S_OK;

  std::string base;
  // NUX_XML_TRACE wins when both switches are present. With neither, the call succeeds without
  // opening a session, so S_OK alone does not mean that traces are written; IsActive tells.
  if (!sw.nuxXmlTrace) {
    if (!sw.asyncMonitoring) return S_OK;
    base = PrivateTraceBase();
    if (base.empty()) return S_OK;
    // Children and later readers find the traces where they really are.
    KOSPutEnv(("NUX_XML_TRACE=" + base).c_str());
  } else {
    base = *sw.nuxXmlTrace;
  }
  if (KOSGetEnv("NUX_EASY_COMPARE")) s.easyCompare = 1;

  std::string streamName = "stderr";
  s.directory = base;
  const bool toStderr = base == "stderr" || base == "stdout";
  // A base naming a standard stream needs no directory, so cleaning, resource copies and stack
  // requests are skipped.
  if (!toStderr) {
    const std::string cleaned = CleanPath(base);
    // CleanPath only removes characters, so comparing the sizes is enough to detect a change.
    if (cleaned.size() != base.size())
      std::fprintf(stderr,
                   "[W] NUX_XML_TRACE : The path provided contained some forbidden characters, they have been "
                   "skipped. Path computed from \"%s\" is \"%s\"\n",
                   base.c_str(), cleaned.c_str());
    s.directory = cleaned;
    if (cleaned.empty() || FAILED(KOSMakeDirectoryTree(cleaned))) {
      std::fprintf(stderr, "[E] NUX_XML_TRACE : Impossible to generate traces in \"%s\"\n", cleaned.c_str());
      const std::string fallback = sw.wozapOutput ? CleanPath(*sw.wozapOutput) : std::string();
      if (!fallback.empty() && SUCCEEDED(KOSMakeDirectoryTree(fallback))) {
        s.directory = fallback;
        std::fprintf(stderr, "[I] NUX_XML_TRACE : will use WOZAPOUTPUT variable to generate traces : \"%s\"\n",
                     fallback.c_str());
      } else {
        std::fprintf(stderr, "[E] NUX_XML_TRACE : Fatal error, no traces will generated\n");
        ClearSessionPaths(s);
        return -1;
      }
    }
    std::fprintf(stderr, "[I] NUX_XML_TRACE : traces will be generated in %s directory\n", s.directory.c_str());
    if (!MakeSessionDirectories(s)) {
      ClearSessionPaths(s);
      return -1;
    }
    static const char* const kData[] = {"xslt.xml",    "NuxTraceTree.js", "NuxTraceTree.css",
                                        "NuxTrace.css", "VytTableau.css",  "bullet.gif",
                                        "minus.gif",   "plus.gif",        "NuxTraceTemplate.html"};
    // The results of the copies are not checked: a missing style sheet or icon does not stop the
    // trace.
    for (const char* name : kData) CopyRessourceFile(name, s.sessionDir + "/Data");
    for (const char* name : {"MakeHtmlReport.bat", "MakeHtmlReport.ps1"}) CopyRessourceFile(name, s.sessionDir);
    ReadStackRequests(s);
    streamName = s.sessionDir + "/NuxTrace.xml";
  }

  if (FAILED(s.stream.Open(streamName.c_str()))) {
    std::fprintf(stderr, "[E] NUX_XML_TRACE : Fatal error, no traces will generated\n");
    ClearSessionPaths(s);
    // The requests were read before the stream was opened, so this failure path has to drop them
    // along with the paths.
    s.stackRequest.clear();
    s.aliasRequest.clear();
    return -1;
  }
  // Moves on at opening and again at closing, so a value noted during one session no longer
  // matches after it ends.
  ++s.generation;
  // The stream object is reused by successive sessions; this brings the indentation back to zero.
  s.stream.DecreaseIndentation(s.stream.GetIndentation());
  s.stream << "<?xml-stylesheet href=\"data/xslt.xml\" type=\"text/xsl\"?>\n";
  const std::int64_t now = KOSTime::Now().GetSeconds();
  const KOSNuxXmlElementAttribList rootAttribs{
      KOSNuxXmlElementAttrib("TimeStamp", KOSFormatTime(now, "%Y-%m-%d@%H:%M:%S", false)),
      KOSNuxXmlElementAttrib("TimeStampUTC", KOSFormatTime(now, "%Y-%m-%d@%H:%M:%S", true))};
  s.head = KOSNuxXmlElement::_MakeLocked(nullptr, "SessionDebug", &rootAttribs);
  // Nodes of every thread go into the root, so its start tag ends now.
  s.head->_WriteLocked(">\n", false);
  s.head->_hasChildren = true;

  GetQvsInfoXmlTracer("Session", "VYT") << KOSUnicodeString(LaunchText()) << EndXmlMessage;

  // Raised only after the stream, the root and the launch message are in place, so a thread that
  // sees the flag set finds a root to write under.
  s.isActive = 1;
  KOSQvsSetLogErrorHook(true);
  s.timer = KOSResetTimes(static_cast<unsigned>(-1));
  s.hasTimer = true;
  return S_OK;
}

HRESULT KOSQvsXmlTraces::StopTrace()
{
  auto& s = S();
  Lock lock(s.mutex);
  // A surplus stop puts the count back to 0, so the next start is still taken as the first. After
  // two starts, the first stop only lowers the count to 1 and the second closes the session.
  if (s.nbStartTrace <= 0) {
    s.nbStartTrace = 0;
    return S_OK;
  }
  if (--s.nbStartTrace != 0) return S_OK;
  if (s.head) {
    // Explicitly: nodes still open elsewhere hold references to the root.
    s.head->_CloseLocked();
    s.head = nullptr;
  }
  ++s.generation;
  s.stream.Close();
  ClearSessionPaths(s);
  s.currentTag = KOSUnicodeString();
  s.stackRequest.clear();
  s.aliasRequest.clear();
  s.isActive = 0;
  KOSQvsSetLogErrorHook(false);
  // The flag is set only when a session opened fully, so a timer that was never obtained is not
  // released.
  if (s.hasTimer) KOSReleaseTimes(s.timer);
  s.hasTimer = false;
  return S_OK;
}
