// Trace nodes, tracers and the side files of a session.

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "KOSILockBytes2.h"
#include "KOSEnv.h"
#include "HLMSysPath.h"
#include "KOSFile.h"
#include "KOSProcess.h"
#include "KOSStackTrace.h"
#include "KOSSysErrors.h"
#include "KOSSysTime.h"
#include "KOSTime.h"
#include "KOSQvsXmlSessionState.h"
#include "KOSQvsXmlTraces.h"

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

KOSQvsXmlSessionState& S() { return KOSQvsXmlSessionState::Get(); }

// iFormat must take exactly one 64-bit value, which is why callers build it from PRId64. The
// longest such number has 20 characters and fits the buffer.
KOSUnicodeString Num(const char* iFormat, std::int64_t iValue)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, iFormat, iValue);
  return KOSUnicodeString(buf);
}

KOSUnicodeString UNum(unsigned iValue) { return Num("%" PRId64, iValue); }

KOSUnicodeString TimeOfDay() { return KOSUnicodeString(KOSFormatTime(KOSTime::Now().GetSeconds(), "%H:%M:%S", false)); }

// Writes a node with one text and closes it.
void TextNode(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner, KOSQvsXmlTraces::eMessageSeverity iSev,
              const KOSUnicodeString& iText)
{
  // Every severity other than Error is written as Info, a Warning too.
  KOSNuxXmlElementSR node = iSev == KOSQvsXmlTraces::Error ? KOSQvsXmlTraces::GetQvsErrorXmlTracer(iTag, iOwner)
                                                           : KOSQvsXmlTraces::GetQvsInfoXmlTracer(iTag, iOwner);
  node << iText << EndXmlMessage;
}

bool NoStackVariable()
{
  // The environment is read on the first call only; setting or removing the variable later in the
  // process has no effect.
  static const bool set = KOSGetEnv("NO_STACK") != nullptr;
  return set;
}

}  // namespace

const char* KOSQvsXmlTraces::EnumToString(int iSeverity)
{
  // The result becomes the Type attribute of a node, so a value outside the enumeration still
  // gives a text.
  switch (iSeverity) {
    case Undef: return "Undef";
    case Info: return "Info";
    case Warning: return "Warning";
    case Error: return "Error";
    case Stack: return "Stack";
    default: return "XXX";
  }
}

unsigned KOSQvsXmlTraces::GetNextTagId(const KOSUnicodeString& iTag)
{
  Lock lock(S().mutex);
  // The map creates a missing tag with 0, so the first node of a tag gets 0, the next 1. WriteNode
  // calls this with the session lock already held, which works because the mutex is recursive.
  return S().tagsIds[iTag]++;
}

// The common base of the message tracers. It numbers the node, opens it on the calling thread's
// writer and, when the conditions below hold, adds a stack file. The node is returned still open:
// the caller adds its content and ends it, as TextNode does.
KOSNuxXmlElementSR KOSQvsXmlTraces::WriteNode(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner,
                                              eMessageSeverity iSeverity)
{
  auto& s = S();
  Lock lock(s.mutex);
  // Together with currentTraceId this names the latest node for ErrorToFile, which prints
  // currentTraceId - 1 and this tag; both change under the same lock.
  s.currentTag = iTag;
  unsigned id = s.currentTraceId++;
  unsigned tagId = GetNextTagId(iTag);
  // The counters have already advanced; only the written values become 0. The stack key below is
  // built from the zeroed number as well, so it ends in ";0" for every node.
  if (s.easyCompare) id = tagId = 0;
  const KOSNuxXmlElementAttribList attribs{
      {"Id", UNum(id)},     {"Tag", iTag},           {"TagId", UNum(tagId)},
      {"Type", EnumToString(iSeverity)}, {"Owner", iOwner}, {"TimeStamp", TimeOfDay()}};
  KOSNuxXmlElementSR node = KOSNuxXmlElement::_MakeLocked(s.ThreadWriter(), "Message", &attribs);

  // A stack can be asked for one node, as "Abc;3" for the node of tag Abc with TagId 3, or for the
  // whole tag, as "Abc;*". Errors and Stack nodes want one without a request, warnings only from
  // verbose mode 2.
  const KOSUnicodeString key = iTag + ";" + UNum(tagId);
  const int verbose = GetVerboseMode();
  const bool wanted = s.HasStackRequest(key) || s.HasStackRequest(iTag + ";*") || iSeverity == Error ||
                      iSeverity == Stack || (iSeverity == Warning && verbose >= 2);
  // Without a session directory (trace on stderr) no stack file is written.
  if (wanted && !s.stackDir.empty() && (verbose >= 1 || (KOSDevelopmentStage(0) && s.isActive.load()))) {
    // The semicolon of the key is replaced: "Abc;3" gives StackAbc_3.txt.
    const std::string name = "Stack" + RemoveInvalidChar(key).ConvertToUTF8() + ".txt";
    // Compared with S_OK and not tested for mere success: DumpStack returns S_FALSE when stacks
    // are switched off, and the node must not refer to a file that was not written.
    if (DumpStack(KOSUnicodeString(s.stackDir + "/" + name), -1) == S_OK) {
      KOSNuxXmlElementSR file = KOSNuxXmlElement::_MakeLocked(s.ThreadWriter(), "StackFile", nullptr);
      file->_WriteCharactersLocked("Stacks/" + name);
      file->_CloseLocked();
    }
  }
  return node;
}

KOSNuxXmlElementSR KOSQvsXmlTraces::GetQvsXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iSeverity,
                                                    const TraceMessage& iMessage, int,
                                                    const KOSUnicodeString& iOwner)
{
  // Any other text, "Stack" included, is treated as Info.
  const eMessageSeverity sev = iSeverity == KOSUnicodeString("Error")     ? Error
                               : iSeverity == KOSUnicodeString("Warning") ? Warning
                                                                          : Info;
  KOSNuxXmlElementSR node = WriteNode(iTag, iOwner, sev);
  // A message with the Info tag adds nothing here; other messages are put into the node before the
  // caller gets it.
  if (!(iMessage.GetTag() == InfoMessage::InfoTag())) node << iMessage;
  return node;
}

KOSNuxXmlElementSR KOSQvsXmlTraces::GetQvsErrorXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner)
{
  return WriteNode(iTag, iOwner, Error);
}

KOSNuxXmlElementSR KOSQvsXmlTraces::GetQvsWarningXmlTracer(const KOSUnicodeString& iTag,
                                                           const KOSUnicodeString& iOwner)
{
  return WriteNode(iTag, iOwner, Warning);
}

KOSNuxXmlElementSR KOSQvsXmlTraces::GetQvsInfoXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner)
{
  return WriteNode(iTag, iOwner, Info);
}

void KOSQvsXmlTraces::StartTransactionXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString&,
                                                const TraceMessage&, int, const KOSUnicodeString&)
{
  auto& s = S();
  Lock lock(s.mutex);
  // Nothing is written at the start. The current timer values are stored under the tag for
  // StopTransactionXmlTracer to subtract, and only when the session asked for PCS.
  if (!s.HasParam("PCS")) return;
  long cpu = 0, elapsed = 0;
  KOSGetTimes(s.timer, cpu, elapsed);
  s.transactions.emplace_back(iTag, static_cast<unsigned>(cpu), static_cast<unsigned>(elapsed));
}

void KOSQvsXmlTraces::StartTransactionXmlTracer(int, const KOSUnicodeString& iTag, const KOSUnicodeString& iType,
                                                const TraceMessage& iMessage, int iLevel,
                                                const KOSUnicodeString& iOwner)
{
  StartTransactionXmlTracer(iTag, iType, iMessage, iLevel, iOwner);
}

// Writes the Message node, puts a closed PCS element with the time spent into it when the start
// was recorded, and returns a further element with the Info tag for the caller's own text. A stop
// without a matching start still gives the node, without PCS.
KOSNuxXmlElementSR KOSQvsXmlTraces::StopTransactionXmlTracer(const KOSUnicodeString& iTag,
                                                             const KOSUnicodeString& iType, const TraceMessage&,
                                                             int iLevel, const KOSUnicodeString& iOwner)
{
  auto& s = S();
  Lock lock(s.mutex);
  int found = -1;
  // Searched from the end so that nested transactions with the same tag pair up innermost first:
  // with A, B, A open, stopping A finds index 2.
  for (int i = static_cast<int>(s.transactions.size()) - 1; i >= 0 && found < 0; --i)
    if (s.transactions[static_cast<size_t>(i)].GetTag() == iTag) found = i;

  unsigned id = s.currentTraceId++;
  unsigned tagId = GetNextTagId(iTag);
  if (s.easyCompare) id = tagId = 0;
  const KOSNuxXmlElementAttribList attribs{{"Id", UNum(id)},   {"Tag", iTag},
                                           {"TagId", UNum(tagId)}, {"Type", iType},
                                           {"Level", Num("%" PRId64, iLevel)}, {"Owner", iOwner}};
  const auto writer = s.ThreadWriter();
  KOSNuxXmlElementSR node = KOSNuxXmlElement::_MakeLocked(writer, "Message", &attribs);
  if (found >= 0 && s.HasParam("PCS")) {
    long cpu = 0, elapsed = 0;
    KOSGetTimes(s.timer, cpu, elapsed);
    const KOSQvsXmlStructure& t = s.transactions[static_cast<size_t>(found)];
    // A start at 1200 and a stop at 1500 give 300. Unsigned subtraction keeps the difference right
    // even when the counter has wrapped once in between.
    const KOSNuxXmlElementAttribList pcs{{"CPU", UNum(static_cast<unsigned>(cpu) - t.GetCpu())},
                                         {"ELAPSED", UNum(static_cast<unsigned>(elapsed) - t.GetElapsed())}};
    KOSNuxXmlElement::_MakeLocked(writer, "PCS", &pcs)->_CloseLocked();
    // The reference t points into this vector, so the entry may go only after its values have been
    // used.
    s.transactions.erase(s.transactions.begin() + found);
  }
  return KOSNuxXmlElement::_MakeLocked(writer, InfoMessage::InfoTag(), nullptr);
}

KOSNuxXmlElementSR KOSQvsXmlTraces::StopTransactionXmlTracer(int, const KOSUnicodeString& iTag,
                                                             const KOSUnicodeString& iType,
                                                             const TraceMessage& iMessage, int iLevel,
                                                             const KOSUnicodeString& iOwner)
{
  return StopTransactionXmlTracer(iTag, iType, iMessage, iLevel, iOwner);
}

KOSNuxXmlElementSR KOSQvsXmlTraces::BlockXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iName,
                                                   const KOSUnicodeString& iOwner)
{
  auto& s = S();
  Lock lock(s.mutex);
  // Blocks draw their Id from the same counter as messages, so the two share one sequence. They
  // take no TagId, and an empty tag leaves the attribute out.
  KOSNuxXmlElementAttribList attribs{{"Id", UNum(s.currentTraceId++)}};
  if (!iTag.IsEmpty()) attribs.emplace_back("Tag", iTag);
  attribs.emplace_back("Name", iName);
  attribs.emplace_back("Owner", iOwner);
  attribs.emplace_back("TimeStamp", TimeOfDay());
  return KOSNuxXmlElement::_MakeLocked(s.ThreadWriter(), "Block", &attribs);
}

KOSNuxXmlElementSR KOSQvsXmlTraces::ArgumentXmlTracer() { return StartArgs(nullptr); }

KOSNuxXmlElementSR KOSQvsXmlTraces::ResultsXmlTracer() { return Results(nullptr); }

// Returns S_OK once the file is written, S_FALSE when NO_STACK is set in the environment or among
// the session's requests, and a failure code when the file cannot be opened, written or closed.
HRESULT KOSQvsXmlTraces::DumpStack(const KOSUnicodeString& iPath, int iDepth)
{
  if (NoStackVariable()) {
    TextNode("QRW", "QRW", Info, "KOSQvsXmlTraces::DumpStack NO_STACK is set");
    return S_FALSE;
  }
  {
    // TextNode takes this lock again, which the recursive mutex allows. The block ends before the
    // stack is printed and the file written, though a caller such as WriteNode may still hold the
    // lock.
    Lock lock(S().mutex);
    if (S().HasParam("NO_STACK")) {
      TextNode("QRW", "QRW", Info, "KOSQvsXmlTraces::DumpStack KOSQvsXmlTraces::_AliasRequest contains NO_STACK");
      return S_FALSE;
    }
  }
  // By default the file starts at this frame: the trace's own frames, then
  // the code that traced (a larger skip would lose that code).
  const std::string text = "\n" + KOSStackTrace().Print(iDepth < 0 ? 1 : iDepth, 99) + "\n\n";
  unsigned fd = 0;
  HRESULT rc = KOSFOpen(iPath.ConvertToUTF8(), "w", fd);
  if (FAILED(rc)) return rc;
  rc = KOSFWrite(fd, text.data(), text.size());
  // The descriptor is closed after a failed write too, and the write's error is the one returned.
  const HRESULT closed = KOSFClose(fd);
  return FAILED(rc) ? rc : closed;
}

KOSUnicodeString KOSQvsXmlTraces::RemoveInvalidChar(const KOSUnicodeString& iText)
{
  // Works on a copy and replaces one unit by one, so the length stays the same. Different texts
  // can give the same result: "a:b" and "a/b" both become "a_b".
  std::u16string units(iText.Units());
  for (char16_t& c : units) {
    switch (c) {
      case u';': case u',': case u':': case u'?': case u'!': case u'.': case u'/': case u'\\': case u'*':
      case u'<': case u'>': case u'|': case u'&': case u'"': case u'\n': case u'\r':
        c = u'_';
        break;
      default:
        break;
    }
  }
  return KOSUnicodeString(std::move(units));
}

// Logs each step as a node of its own while it opens the stream, copies the start of it to a
// numbered file in the session directory and closes it again. S_FALSE means that no session or
// request called for a dump, or that there was no stream.
HRESULT KOSQvsXmlTraces::DumpStreamHeader(const KOSUnicodeString& iTag, KOSILockBytes2* iLockBytes,
                                          KOSUnicodeString& oPath)
{
  std::string sessionDir;
  {
    auto& s = S();
    Lock lock(s.mutex);
    if (!s.isActive.load() || !(s.HasParam("INVALID_STREAM_HEADER") || s.HasParam("ALL_STREAM_HEADERS")) ||
        s.sessionDir.empty())
      return S_FALSE;
    // Copied so that the stream and file work below runs without this function holding the session
    // lock.
    sessionDir = s.sessionDir;
  }
  if (!iLockBytes) {
    TextNode(iTag, "NUX", Error, "No stream to be dumped");
    return S_FALSE;
  }
  HRESULT rc = iLockBytes->Open(0, 0, 0, 0);
  if (FAILED(rc)) {
    TextNode(iTag, "NUX", Error, "ILockBytes2 is NOT openable RC " + Num("%" PRId64, rc));
    // The result of this Close is ignored; the caller gets the error of Open.
    iLockBytes->Close(0);
    return rc;
  }
  TextNode(iTag, "NUX", Info, "ILockBytes2 is openable RC " + Num("%" PRId64, rc));

  std::vector<unsigned char> header(3072);
  std::uint32_t read = 0;
  // A stream shorter than the buffer is no error: read holds the count delivered, and only that
  // many bytes go to the file.
  HRESULT failure = iLockBytes->ReadAt(0, header.data(), static_cast<std::uint32_t>(header.size()), &read);
  if (FAILED(failure)) {
    TextNode(iTag, "NUX", Error, "Header NOT read RC" + Num("%" PRId64, failure));
  } else {
    failure = S_OK;
    int number = 0;
    {
      Lock lock(S().mutex);
      // Taken under the lock so that threads dumping at the same time get different numbers. It is
      // raised before use: a counter at 0 gives Header_1.dump.
      number = ++S().headerDumps;
    }
    const std::string path = sessionDir + "/Header_" + std::to_string(number) + ".dump";
    // Set before the file is opened, so the caller receives the path even when the dump fails.
    oPath = KOSUnicodeString(path);
    unsigned fd = 0;
    const HRESULT opened = KOSFOpen(path, "a+", fd);
    if (FAILED(opened)) {
      TextNode("LoadingModeTransitionReq", "NUX", Error, "Header NOT dumped RC " + Num("%" PRId64, opened));
      failure = opened;
    } else {
      const HRESULT written = KOSFWrite(fd, header.data(), read);
      TextNode(iTag, "NUX", Info,
               "Header dumped RC " + Num("%" PRId64, written) + " into " + KOSUnicodeString(path));
      const HRESULT closed = KOSFClose(fd);
      // The first error wins: the write, then closing the file, then closing the stream at the
      // end.
      failure = FAILED(written) ? written : closed;
    }
  }
  const HRESULT closed = iLockBytes->Close(0);
  return FAILED(failure) ? failure : closed;
}

HRESULT KOSQvsXmlTraces::DumpToNuxFile(const KOSUnicodeString& iFileName, const KOSUnicodeString& iText)
{
  std::string dir;
  {
    Lock lock(S().mutex);
    if (!S().isActive.load() || S().trsDir.empty()) return S_FALSE;
    dir = S().trsDir;
  }
  std::string name = iFileName.ConvertToUTF8();
  // Only the part after the last slash or backslash is used: "x/y/log.txt" writes log.txt in the
  // directory above. A name ending in a separator leaves nothing and is refused below, as are "."
  // and "..".
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return E_INVALIDARG;
  unsigned fd = 0;
  // Mode "a" lets repeated calls with the same name add to one file.
  HRESULT rc = KOSFOpen(KOSMakePath(dir, name), "a", fd);
  if (FAILED(rc)) return rc;
  const std::string text = iText.ConvertToUTF8();
  rc = KOSFWrite(fd, text.data(), text.size());
  const HRESULT closed = KOSFClose(fd);
  return FAILED(rc) ? rc : closed;
}

HRESULT KOSQvsXmlTraces::GetYrmDumpFilePath(const KOSUnicodeString& iPrefix, const KOSUnicodeString& iFileName,
                                            int iNumber, KOSUnicodeString& ioDirectory, KOSUnicodeString& oPath)
{
  std::string sessionDir;
  {
    Lock lock(S().mutex);
    if (!S().isActive.load() || S().sessionDir.empty()) return S_FALSE;
    sessionDir = S().sessionDir;
  }
  // An empty ioDirectory is filled in and handed back, so a caller that passes it again gets its
  // next files in the same directory. One that is already set is used as it stands.
  if (ioDirectory.IsEmpty()) {
    char name[512];
    // The "0" is a literal and not padding: prefix P, number 3 and process 42 give "P03_PID42_"
    // and then the time, while number 12 gives "P012".
    std::snprintf(name, sizeof name, "%s%s%-d_%s%-d_%s", iPrefix.ConvertToUTF8().c_str(), "0", iNumber, "PID",
                  KOSGetProcessId(), KOSFormatTime(KOSTime::Now().GetSeconds(), "d%j_h%Hm%Ms%S", false).c_str());
    ioDirectory = KOSUnicodeString(sessionDir + "/" + name);
  }
  const std::string dir = ioDirectory.ConvertToUTF8();
  if (!HLMSysPath(dir).IsDirectory()) {
    const HRESULT rc = KOSMakeDirectoryTree(dir);
    if (FAILED(rc)) return rc;
  }
  // Only the path is composed; the directory exists by now, but creating the file is left to the
  // caller.
  oPath = KOSUnicodeString(dir + "/" + iFileName.ConvertToUTF8());
  return S_OK;
}

KOSUnicodeString KOSQvsXmlTraces::ConvertHR(HRESULT iCode) { return KOSUnicodeString(KOSSysHRText(iCode)); }
