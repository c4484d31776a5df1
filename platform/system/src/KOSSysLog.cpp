/*
 * Appends time-stamped records to two log files, one for abends and one for errors, in a directory
 * chosen once from the environment. The public functions build a text and pass it to
 * WriteLogRecord, which adds the prefix and picks the file; the file object then opens itself if
 * needed and writes under a lock. Extended records are collected in a table under a handle and
 * reach the error log only when they are ended.
 */
#include "KOSSysLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSEnv.h"

namespace {

// Creates iDir and its missing parents, 0700 each.
bool MakeDirectories(const std::string& iDir)
{
  if (iDir.empty()) return false;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting one past the last slash skips the leading one, so "/a/b" is made as "/a" and then,
    // once find returns npos, as "/a/b".
    pos = iDir.find('/', pos + 1);
    partial = iDir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST is also reported when a plain file has that name, so the final path must prove to be a
  // directory.
  return ::stat(iDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One log file, opened on first use; a failed open is tried again at the
// next record so that lines are lost only while the directory is unwritable.
class LogFile {
 public:
  explicit LogFile(const char* iName) : _name(iName) {}

  std::string Path() const { return KOSSysLogDirectory() + "/" + _name; }

  bool IsWritable()
  {
    std::lock_guard lock(_mutex);
    return _Open();
  }

  bool Write(const std::string& iRecord)
  {
    std::lock_guard lock(_mutex);
    if (!_Open()) return false;
    // The in-process mutex orders our threads; the lock orders processes.
    struct flock fl {};
    // With l_start and l_len left at 0 the lock covers the whole file, however far it grows. The
    // zeroed l_pid is required for this kind of lock.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Waits until other holders let go. If locking fails, the record is written all the same,
    // since an unlocked line is better than a lost one.
    const bool locked = ::fcntl(_fd, F_OFD_SETLKW, &fl) == 0;
    const char* data = iRecord.data();
    std::size_t left = iRecord.size();
    bool ok = true;
    while (left > 0) {
      const ssize_t n = ::write(_fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 counts as failure too; otherwise the loop could spin without moving forward.
      if (n <= 0) {
        ok = false;
        break;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    if (locked) {
      fl.l_type = F_UNLCK;
      ::fcntl(_fd, F_OFD_SETLK, &fl);
    }
    return ok;
  }

 private:
  // The caller must hold _mutex, because _fd is tested and set here without a lock of its own.
  bool _Open()
  {
    if (_fd >= 0) return true;
    const std::string& dir = KOSSysLogDirectory();
    if (!MakeDirectories(dir)) return false;
    // O_APPEND puts each write at the current end of the file, even after another process has made
    // it longer.
    _fd = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    return _fd >= 0;
  }

  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* const _name;
  std::mutex _mutex;  // guards _fd and serialises this process's records
  int _fd = -1;
};

// Never destroyed: records may come from other modules' destructors.
LogFile& Abend()
{
  static LogFile* const file = new LogFile("abend.log");
  return *file;
}

LogFile& Error()
{
  static LogFile* const file = new LogFile("error.log");
  return *file;
}

// Builds the UTC time, process and thread id and kind that start a record. tm_mon counts from 0,
// so January prints as 01, and 12345678 ns prints as .012.
std::string Prefix(const char* iKind)
{
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %d:%d %s ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L,
                static_cast<int>(::getpid()), static_cast<int>(::gettid()), iKind);
  return buffer;
}


// Extended records still being built, keyed by handle; the mutex guards both the map and the
// counter.
struct ErrLogExTable {
  std::mutex mutex;
  std::map<KOSSysErrLogExHandle, std::string> open;
  KOSSysErrLogExHandle next = 1;
};

ErrLogExTable& Records()
{
  static ErrLogExTable* const table = new ErrLogExTable;
  return *table;
}

}  // namespace

// Evaluated on the first call, so later changes to the environment have no effect. KOS_LOG_DIR is
// taken as it stands, XDG_STATE_HOME only if it is absolute; with just HOME=/home/u the result is
// /home/u/.local/state/KOSQVX/log.
const std::string& KOSSysLogDirectory()
{
  // Never destroyed: exit callbacks that end a cache still write records.
  static const std::string* const dir = new std::string([] {
    if (const char* explicitDir = KOSGetEnv("KOS_LOG_DIR"); explicitDir && *explicitDir) return std::string(explicitDir);
    if (const char* state = KOSGetEnv("XDG_STATE_HOME"); state && *state == '/')
      return std::string(state) + "/KOSQVX/log";
    const char* home = KOSGetEnv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/KOSQVX/log";
  }());
  return *dir;
}

std::string KOSSysAbendLogPath() { return Abend().Path(); }
std::string KOSSysErrorLogPath() { return Error().Path(); }

namespace kos_internal {

// Trailing newlines in the text are cut before one is added, so "a\n\n" ends in a single line
// break. Newlines inside the text stay.
bool WriteLogRecord(bool iAbend, const char* iKind, const std::string& iText)
{
  std::string record = Prefix(iKind);
  record += iText;
  while (!record.empty() && record.back() == '\n') record.pop_back();
  record += '\n';
  return (iAbend ? Abend() : Error()).Write(record);
}

bool LogIsWritable(bool iAbend) { return (iAbend ? Abend() : Error()).IsWritable(); }

}  // namespace kos_internal

void KOSSysLogAbend(const char* iText) { kos_internal::WriteLogRecord(true, "ABEND", iText ? iText : ""); }

void KOSSysLogError(const char* iText) { kos_internal::WriteLogRecord(false, "ERROR", iText ? iText : ""); }

KOSSysErrLogExHandle KOSSysErrLogExBegin(const char* iName, int iSeverity)
{
  ErrLogExTable& table = Records();
  std::string head = "[";
  head += iName ? iName : "";
  head += "] severity ";
  head += std::to_string(iSeverity);
  std::lock_guard lock(table.mutex);
  const KOSSysErrLogExHandle handle = table.next++;
  table.open.emplace(handle, std::move(head));
  return handle;
}

// Appends " | name: value" to the open record; an unknown or already ended handle is ignored.
void KOSSysErrLogExAddField(KOSSysErrLogExHandle iHandle, const char* iName, const char* iValue)
{
  ErrLogExTable& table = Records();
  std::lock_guard lock(table.mutex);
  auto it = table.open.find(iHandle);
  if (it == table.open.end()) return;
  it->second += " | ";
  it->second += iName ? iName : "";
  it->second += ": ";
  it->second += iValue ? iValue : "";
}

void KOSSysErrLogExEnd(KOSSysErrLogExHandle iHandle)
{
  std::string text;
  {
    ErrLogExTable& table = Records();
    std::lock_guard lock(table.mutex);
    auto it = table.open.find(iHandle);
    if (it == table.open.end()) return;
    // The text is moved out and the entry erased under the table lock, but the file is written
    // after its release, so slow output doesn't hold up other records. Ending a handle twice
    // writes nothing the second time.
    text = std::move(it->second);
    table.open.erase(it);
  }
  kos_internal::WriteLogRecord(false, "ERRLOGEX", text);
}

void logerr(char iLetter, const char* iModule, const char* iFormat, ...)
{
  std::string text(1, iLetter);
  text += ' ';
  text += iModule ? iModule : "";
  text += ": ";
  if (iFormat) {
    va_list args;
    va_start(args, iFormat);
    // An argument list can be walked only once, so the copy serves to measure the length and the
    // original to print.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, iFormat, copy);
    va_end(copy);
    if (n > 0) {
      // The extra byte holds the terminating NUL, which isn't appended to the record.
      std::vector<char> buffer(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(buffer.data(), buffer.size(), iFormat, args);
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    va_end(args);
  }
  kos_internal::WriteLogRecord(false, "logerr", text);
}
