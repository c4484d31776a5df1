#pragma once

#include <cstdint>
#include <string>

#include "KOSListVal.h"
#include "KOSUnicodeString.h"

// One audit-log record: a theme name, its entries as texts (header entries
// first), and whether a time entry was added. Plain value, one thread at a
// time.
class KOSQvxLogInfos {
 public:
  KOSQvxLogInfos() = default;

  // A performance record of theme "JOVQPerfo": the current time, iKind and
  // the pair "processor" / iName; for the kind "JOVQCommandEnd" also the
  // pairs "elaps" a, "cpu" b, "writtenBytes" d and "readBytes" c.
  static KOSQvxLogInfos Create(const KOSUnicodeString& iName, const KOSUnicodeString& iKind, std::int64_t a,
                               std::int64_t b, std::int64_t c, std::int64_t d);
  // Adds the current time (seconds since 1970) as a "time_t" entry.
  void AddTime_tInfo();

  // One line: the theme, then every entry, separated by "|"; a pair is
  // "key=value".
  KOSUnicodeString ToText() const;

  KOSUnicodeString _name;
  KOSListValKOSUnicodeString _values;
  std::int32_t _headerCount = 0;
  bool _timeAdded = false;
};

// The session's audit log. Unless "DEACTIVATE_PERFO_LOGS" is set, the
// constructor opens a new audit file for appending; the destructor closes
// it. Audit records hold session data: the file is 0600 in a 0700
// directory, opened without following links. One thread at a time.
class KOSQvxAuditLogMgt {
 public:
  KOSQvxAuditLogMgt();
  ~KOSQvxAuditLogMgt();
  KOSQvxAuditLogMgt(const KOSQvxAuditLogMgt&) = delete;
  KOSQvxAuditLogMgt& operator=(const KOSQvxAuditLogMgt&) = delete;

  // Writes the record's text as one line; nothing without a file.
  void AddLogInfo(KOSQvxLogInfos& iInfos);
  // The audit file's path, or "" without a file.
  const std::string& GetFilePath() const { return _path; }

  // The path of a new audit file in "$XDG_STATE_HOME/KOSQVX/audit" (else
  // "$HOME/.local/state/KOSQVX/audit"), making the directory 0700; "" when
  // it cannot be made or is not a directory of this user.
  static std::string GetNewAuditFile();

 private:
  int _fd = -1;
  std::string _path;
};
