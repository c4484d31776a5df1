#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "KOSListVal.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSTime;

// A performance or audit record: alternating keys and values, in order, with
// a one-line text form "key=value;key=value" and a line feed. Plain value,
// one thread at a time.
class KOSQVX_EXPORT KOSQvxLogInfos {
 public:
  KOSQvxLogInfos() = default;
  // The list as given; the time position is that of "Time" in it.
  explicit KOSQvxLogInfos(const KOSListValKOSUnicodeString& iInfos);
  // A record known by its text form only; ExtractInfos rebuilds the list.
  explicit KOSQvxLogInfos(const KOSUnicodeString& iStringForm);
  // "Them" iTheme, "Time" (iTime, or now when null), with no time given also
  // "Time_t" now (the record is then timed), "Operation" iOperation, then
  // iInfos.
  KOSQvxLogInfos(const KOSUnicodeString& iTheme, const KOSUnicodeString& iOperation,
                 const KOSListValKOSUnicodeString& iInfos, const KOSTime* iTime);

  // A record of theme "JOVQPerfo" for one command of processor iProcessor:
  // "Time" now, "Operation" iCommand, "processor"; for "JOVQCommandEnd" only,
  // also "elaps", "cpu", "writtenBytes" and "readBytes".
  static KOSQvxLogInfos Create(const KOSUnicodeString& iProcessor, const KOSUnicodeString& iCommand,
                               std::int64_t iElapsed, std::int64_t iCpu, std::int64_t iReadBytes,
                               std::int64_t iWrittenBytes);

  // Adds "Time_t" and the current time (seconds, ".", six digits of
  // microseconds) right after the value of "Time", or at the end when no
  // entry follows it or there is no "Time". Marks the record timed.
  void AddTime_tInfo();
  // The text form, computed once from the list (empty for fewer than two
  // entries) and kept.
  const KOSUnicodeString& ConvertToString();
  // The list, rebuilt from the text form once when it is empty.
  const KOSListValKOSUnicodeString& ExtractInfos();

  bool IsTimed() const { return _timed; }

  // A time as records write it, in the local zone ("%m.%d.%Y-%I:%M:%S %p").
  static KOSUnicodeString FormatTime(const KOSTime& iTime);
  // The current time as "Time_t" values write it ("<seconds>.<micro>").
  static KOSUnicodeString CurrentTime_t();

 private:
  void _FindTimePosition();

  KOSUnicodeString _stringForm;         // empty until computed or given
  KOSListValKOSUnicodeString _infos;    // keys and values, alternating
  std::int32_t _timePosition = 0;       // 1-based position of "Time", 0 when absent
  bool _timed = false;                  // a "Time_t" pair was added
};

// Appends the records of the performance themes to the process's audit file
// "$KOSTemp/AuditG8/<time>_<client id>_perfos.log", turns file-server
// check-ins into end events of the asynchronous request notifier, and
// mirrors records into the XML trace. Every writer of a process appends to
// the same file, made once (0600, never through a link, in a 0700 directory
// of this user). Without "KOSTemp", or with "DEACTIVATE_PERFO_LOGS" set, no
// file is made and records only reach the XML trace. One thread at a time
// per writer; several writers may live on different threads.
class KOSQVX_EXPORT KOSQvxAuditLogMgt {
 public:
  KOSQvxAuditLogMgt();
  virtual ~KOSQvxAuditLogMgt();
  KOSQvxAuditLogMgt(const KOSQvxAuditLogMgt&) = delete;
  KOSQvxAuditLogMgt& operator=(const KOSQvxAuditLogMgt&) = delete;

  // Writes a record of theme "Perfo" (without its theme field and every
  // "DUMMY=") or "JOVQPerfo" (without its theme field) as one line; other
  // themes are not written. A "WPTCheckin" "WPTBegin" record starts the
  // check-in's clock; its "WPTEnd" record emits one end event of
  // requestType_WPT with the "WrittenBytes=" count. Then, during an XML
  // trace session, a "PLMQuery" or "AuditLog" node.
  void AddLogInfo(KOSQvxLogInfos& iInfos);

  // Whether this writer has the audit file open.
  bool HasFile() const { return _file != nullptr; }
  // The process's audit file, or "" when it has none (or no writer was
  // made yet).
  static std::string GetAuditFilePath();

 private:
  // 0 with "$KOSTemp/AuditG8" in oPath (both made when missing), 1 without
  // "KOSTemp" or when a directory cannot be made or is not a private one of
  // this user. Computed once per process.
  static int GetAuditRootDirectory(std::string& oPath);
  // Non-zero with the audit file's path when the file was made; computed
  // (and the file created empty) once per process.
  static int GetNewAuditFile(std::string& oPath);
  // A new identifier of this client: a UUID's four big-endian words in
  // hexadecimal, "-", the process id.
  static std::string GetClientId();

  std::FILE* _file = nullptr;     // the audit file, appending, or null
  std::int64_t _beginTime = 0;    // ms, start of the current check-in
};
