#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// Trace numbering and the trace root of the vault library. Any thread.
class KOSVVSUtils {
 public:
  KOSVVSUtils() = delete;

  // The process-wide trace counter: with iIncrement the next value (the
  // first is 1), otherwise the last one drawn (0 before any).
  static std::uint32_t GetTraceCounterAsUInt32(bool iIncrement);
  // The text of a trace number: decimal, zero-padded to five digits
  // ("00042"); larger numbers keep all their digits.
  static KOSUnicodeString StreamCounter(std::uint32_t iCounter);

  // The directory under which traces are written: the one set with
  // SetNewDirectoryPath, else the environment variable
  // "KOS_VVS_TRACE_DIRECTORY" (read once) when it holds an absolute path.
  // S_OK with the path; E_FAIL with an empty path when tracing is off (the
  // default). The directory is not created.
  static HRESULT GetNewDirectoryPath(KOSUnicodeString& oPath);
  // The setting that GetNewDirectoryPath answers from; an empty path turns
  // tracing off, and a path that is not absolute is refused (E_INVALIDARG).
  static HRESULT SetNewDirectoryPath(const KOSUnicodeString& iPath);

  // iPath with its environment references ("$NAME", "${NAME}") replaced by
  // the variables' values; nothing is run or matched (no command, no glob). A
  // "$" not followed by a name stays as it is. S_OK; E_INVALIDARG for a
  // "${" without "}" or a variable that is not set (oPath empty).
  static HRESULT ExpandPath(const KOSUnicodeString& iPath, KOSUnicodeString& oPath);

  // The dump switch: "KOS_VVS_DUMP_URLS_AND_STREAMS" (boolean text, read
  // once, off by default); callers ask it before collecting what to dump.
  static bool IsDumpUrlsAndStreamsOn();
  static void SetDumpUrlsAndStreamsForTest(bool iOn);
  // Appends one line per pair, "<vault URL> -> <stream URL>", after a line
  // "# <pid> <count> downloaded" (iDownloaded) or "# <pid> <count> opened",
  // to "UrlsAndStreams.txt" in the trace directory (GetNewDirectoryPath), in
  // one write; the file is made 0600 and never followed through a link.
  // S_OK; E_INVALIDARG for arrays of different lengths; E_FAIL without a
  // trace directory; the file's failure.
  static HRESULT DumpUrlsAndStreams(const KOSPlxArray<KOSVVSUrl>& iVaultUrls, const KOSPlxArray<KOSVVSUrl>& iStreamUrls,
                                    bool iDownloaded);
};
