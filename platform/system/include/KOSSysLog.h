#pragma once

#include <string>

// The process's abend and error logs: two append-only text files, 0600, in
// the log directory (see KOSSysLogDirectory). One call writes one record:
//   <UTC time to the ms> <pid>:<tid> <kind> <text>\n
// under an open-file-description lock, so records of threads and processes
// never interleave. Log calls never fail and always return: when the
// directory cannot be written, the record is dropped. Any thread.

// "$KOS_LOG_DIR" when set, else "$XDG_STATE_HOME/KOSQVX/log", else
// "$HOME/.local/state/KOSQVX/log"; fixed at the first use in the process.
const std::string& KOSSysLogDirectory();
// Full paths of the two files ("abend.log", "error.log").
std::string KOSSysAbendLogPath();
std::string KOSSysErrorLogPath();

// An abend record (kind "ABEND").
void KOSSysLogAbend(const char* iText);
// An error record (kind "ERROR").
void KOSSysLogError(const char* iText);

// Extended error-log records: Begin gives a handle (never 0), AddField adds
// one named field, End writes the record (kind "ERRLOGEX": "[<name>]
// severity <n>" then "| <field>: <value>" per field) and frees the handle.
// An unknown or ended handle is ignored. A handle belongs to one thread.
using KOSSysErrLogExHandle = unsigned long;
KOSSysErrLogExHandle KOSSysErrLogExBegin(const char* iName, int iSeverity);
void KOSSysErrLogExAddField(KOSSysErrLogExHandle iHandle, const char* iName, const char* iValue);
void KOSSysErrLogExEnd(KOSSysErrLogExHandle iHandle);

// The collections library's error stream: one error record (kind "logerr")
// "<letter> <module>: <text>".
void logerr(char iLetter, const char* iModule, const char* iFormat, ...) __attribute__((format(printf, 3, 4)));

namespace kos_internal {
// Writes one record of the given kind to the abend (iAbend) or error log;
// false when it was dropped.
bool WriteLogRecord(bool iAbend, const char* iKind, const std::string& iText);
// Whether the log can take records now (its file is or can be opened).
bool LogIsWritable(bool iAbend);
}  // namespace kos_internal
