#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "KOSHResult.h"
#include "KOSNuxXmlElement.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSError;
class KOSILockBytes2;

// The process's one XML diagnostic trace session (static facade).
//
// A session opens when "NUX_XML_TRACE" (or "QVX_ASYNC_MONITORING") asks for
// it: a session directory under the base with "Data", "Stacks", "NuxDebugDir"
// and "ErrorStacks", and the trace file "NuxTrace.xml" (or the standard error
// stream for "stderr"/"stdout"). Starts and stops are counted; the stop that
// matches the first start closes the session.
//
// Threads: all state is guarded by one session lock, held only inside each
// call; any thread may start, stop or write nodes. IsActive() is an atomic
// flag that writers read without the lock.
class KOSQVX_EXPORT KOSQvsXmlTraces {
 public:
  enum eMessageSeverity { Undef = 0, Info = 1, Warning = 2, Error = 3, Stack = 4 };

  KOSQvsXmlTraces();
  // Stops the session once (one StopTrace).
  virtual ~KOSQvsXmlTraces();

  // 0 when the session is open or need not be; -1 when it cannot be opened
  // (the reason is printed on stderr). Only the first of nested starts opens.
  static HRESULT StartTrace();
  // Always 0; the count never goes below 0.
  static HRESULT StopTrace();
  // Non-zero while a session is open; cheap, lock-free.
  static const std::atomic<unsigned char>& IsActive();
  // "NUX_XML_TRACE_VERB" (read once) while active, else 0.
  static int GetVerboseMode();
  static unsigned char IsVerboseActive() { return GetVerboseMode() > 0; }
  static void flush();
  // The session's "NuxDebugDir" path; empty outside a session.
  static KOSUnicodeString returnTrsModifDirectoryPath();

  // Node tracers: a "Message" node under the calling thread's innermost open
  // element (normally the session root), returned open. They write whether or
  // not a session is active (outside one the text goes nowhere).
  static KOSNuxXmlElementSR GetQvsXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iSeverity,
                                            const TraceMessage& iMessage, int iLevel, const KOSUnicodeString& iOwner);
  static KOSNuxXmlElementSR GetQvsErrorXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner);
  static KOSNuxXmlElementSR GetQvsWarningXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner);
  static KOSNuxXmlElementSR GetQvsInfoXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner);

  // Performance transactions, measured only under PARAM=PCS. The start writes
  // nothing; the stop writes a node (with a "PCS" child when it found the
  // latest open transaction of that tag) and returns its open "Info" child.
  static void StartTransactionXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iType,
                                        const TraceMessage& iMessage, int iLevel, const KOSUnicodeString& iOwner);
  static void StartTransactionXmlTracer(int iUnused, const KOSUnicodeString& iTag, const KOSUnicodeString& iType,
                                        const TraceMessage& iMessage, int iLevel, const KOSUnicodeString& iOwner);
  static KOSNuxXmlElementSR StopTransactionXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iType,
                                                     const TraceMessage& iMessage, int iLevel,
                                                     const KOSUnicodeString& iOwner);
  static KOSNuxXmlElementSR StopTransactionXmlTracer(int iUnused, const KOSUnicodeString& iTag,
                                                     const KOSUnicodeString& iType, const TraceMessage& iMessage,
                                                     int iLevel, const KOSUnicodeString& iOwner);

  // A "Block" element (Id, optional Tag, Name, Owner, TimeStamp), returned open.
  static KOSNuxXmlElementSR BlockXmlTracer(const KOSUnicodeString& iTag, const KOSUnicodeString& iName,
                                           const KOSUnicodeString& iOwner);
  // New "Args" / "Results" blocks under the calling thread's innermost open element.
  static KOSNuxXmlElementSR ArgumentXmlTracer();
  static KOSNuxXmlElementSR ResultsXmlTracer();

  // Writes the calling thread's stack into iPath, skipping iDepth frames
  // (only DumpStack's own when negative). 1 when "NO_STACK" (environment or
  // PARAM) forbids it, with an Info node saying so; a failure code when the
  // file cannot be written.
  static HRESULT DumpStack(const KOSUnicodeString& iPath, int iDepth);
  // The text with every character that may not appear in a file name
  // (; , : ? ! . / \ * < > | & " LF CR) replaced by "_".
  static KOSUnicodeString RemoveInvalidChar(const KOSUnicodeString& iText);
  // Under PARAM=INVALID_STREAM_HEADER or ALL_STREAM_HEADERS, copies the first
  // 3,072 bytes of the stream into "Header_<n>.dump" of the session directory
  // (oPath). 1 when not asked for; else the first failure (open, read, file),
  // or the result of closing the stream.
  static HRESULT DumpStreamHeader(const KOSUnicodeString& iTag, KOSILockBytes2* iLockBytes, KOSUnicodeString& oPath);
  // Appends the UTF-8 text to the file of that name in "NuxDebugDir". 1 when
  // no session (or no session directory); else the file operations' result.
  static HRESULT DumpToNuxFile(const KOSUnicodeString& iFileName, const KOSUnicodeString& iText);
  // The text the system gives for a result code.
  static KOSUnicodeString ConvertHR(HRESULT iCode);
  // Appends iError's record ("[key catalog][letter]", then its incident
  // cell's source and message) to the incident file
  // "ErrorStacks/KOSIQvxIncidentCollector.txt" and gives it in oText.
  // iDescriptor 0: the call opens the file itself (and first writes the "->
  // Idx" line naming the last node), but only during a session; else a
  // descriptor of the file layer that the caller opened and keeps open. S_OK,
  // or the failure of the open, a write (E_FAIL when short) or the close.
  static HRESULT ErrorToFile(KOSError& iError, unsigned int iDescriptor, KOSUnicodeString& oText);

 private:
  static KOSNuxXmlElementSR WriteNode(const KOSUnicodeString& iTag, const KOSUnicodeString& iOwner,
                                      eMessageSeverity iSeverity);
  static unsigned GetNextTagId(const KOSUnicodeString& iTag);
  static const char* EnumToString(int iSeverity);
  static HRESULT GetYrmDumpFilePath(const KOSUnicodeString& iPrefix, const KOSUnicodeString& iFileName, int iNumber,
                                    KOSUnicodeString& ioDirectory, KOSUnicodeString& oPath);
  static HRESULT CopyRessourceFile(const std::string& iName, const std::string& iDirectory);
};
