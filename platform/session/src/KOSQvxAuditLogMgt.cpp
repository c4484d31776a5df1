/*
 * Builds performance records as lists of texts and appends each one as a line to a fresh file
 * private to the user. Create makes the record, AddTime_tInfo may insert a time entry, and
 * AddLogInfo flattens it through ToText and writes it. The constructor gets the path from
 * GetNewAuditFile and opens it; when either step fails the descriptor stays -1 and AddLogInfo
 * returns at once.
 */
#include "KOSQvxAuditLogMgt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "KOSEnv.h"
#include "KOSSysTime.h"

namespace {

KOSUnicodeString Decimal(std::int64_t iValue)
{
  return KOSUnicodeString(std::to_string(static_cast<long>(iValue)));
}

KOSUnicodeString Pair(const char* iKey, const KOSUnicodeString& iValue)
{
  return KOSUnicodeString(iKey) + "=" + iValue;
}

// Makes one directory level 0700, or accepts an existing directory of ours.
bool MakePrivateDir(const std::string& iPath, bool iPrivate)
{
  // EEXIST is not yet success, as the name may belong to a file or a link; the lstat below
  // decides.
  if (::mkdir(iPath.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  if (::lstat(iPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!iPrivate) return true;
  if (st.st_uid != ::geteuid()) return false;
  // Ownership is checked first. A mode of 0755 gives 055 under the mask, so the directory is
  // tightened to 0700.
  return (st.st_mode & 077) == 0 || ::chmod(iPath.c_str(), 0700) == 0;
}

}  // namespace

KOSQvxLogInfos KOSQvxLogInfos::Create(const KOSUnicodeString& iName, const KOSUnicodeString& iKind, std::int64_t a,
                                      std::int64_t b, std::int64_t c, std::int64_t d)
{
  KOSQvxLogInfos infos;
  infos._name = "JOVQPerfo";
  infos._values.Append(Decimal(KOSPlx::CurrentTimeMillis()));
  infos._values.Append(iKind);
  infos._values.Append(Pair("processor", iName));
  // Time, kind and processor form the header, so AddTime_tInfo inserts its entry at index 3,
  // before "elaps" when that is present.
  infos._headerCount = 3;
  if (iKind.Compare(KOSUnicodeString("JOVQCommandEnd")) == 0) {
    infos._values.Append(Pair("elaps", Decimal(a)));
    infos._values.Append(Pair("cpu", Decimal(b)));
    infos._values.Append(Pair("writtenBytes", Decimal(d)));
    infos._values.Append(Pair("readBytes", Decimal(c)));
  }
  return infos;
}

void KOSQvxLogInfos::AddTime_tInfo()
{
  HLMSysTimeOfDay now;
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  KOSListValKOSUnicodeString values;
  for (int i = 0; i < _values.Size(); ++i) {
    if (i == _headerCount) values.Append(Pair("time_t", Decimal(now.tv_sec)));
    values.Append(_values[i]);
  }
  // The loop inserts only in front of an existing entry. A record of header entries alone, 3 of 3,
  // gets its time here.
  if (_values.Size() <= _headerCount) values.Append(Pair("time_t", Decimal(now.tv_sec)));
  _values = values;
  _timeAdded = true;
}

KOSUnicodeString KOSQvxLogInfos::ToText() const
{
  KOSUnicodeString text = _name;
  for (const KOSUnicodeString& value : _values) text += KOSUnicodeString("|") + value;
  return text;
}

std::string KOSQvxAuditLogMgt::GetNewAuditFile()
{
  std::string base;
  if (const char* state = KOSGetEnv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = KOSGetEnv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local";
    // mkdir makes a single level, so ".local" must exist before "state" can be made in it.
    if (!MakePrivateDir(base, false)) return {};
    base += "/state";
  } else {
    return {};
  }
  if (!MakePrivateDir(base, false)) return {};
  const std::string root = base + "/KOSQVX";
  if (!MakePrivateDir(root, true)) return {};
  const std::string dir = root + "/audit";
  if (!MakePrivateDir(dir, true)) return {};
  // Tells apart files that one process names within the same millisecond.
  static std::atomic<unsigned> sequence{0};
  return dir + "/audit_" + std::to_string(::getpid()) + "_" + std::to_string(KOSPlx::CurrentTimeMillis()) + "_" +
         std::to_string(sequence.fetch_add(1) + 1) + ".log";
}

KOSQvxAuditLogMgt::KOSQvxAuditLogMgt()
{
  if (KOSGetEnv("DEACTIVATE_PERFO_LOGS") != nullptr) return;
  std::string path = GetNewAuditFile();
  if (path.empty()) return;
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The path is kept only after a successful open, so GetFilePath stays "" without a file.
  if (_fd >= 0) _path = std::move(path);
}

KOSQvxAuditLogMgt::~KOSQvxAuditLogMgt()
{
  if (_fd < 0) return;
  ::fsync(_fd);
  ::close(_fd);
}

void KOSQvxAuditLogMgt::AddLogInfo(KOSQvxLogInfos& iInfos)
{
  if (_fd < 0) return;
  const std::string line = iInfos.ToText().ConvertToUTF8() + "\n";
  std::size_t done = 0;
  // A write may take only part of the line, so the loop resumes at done. An interrupted write is
  // retried; another error drops the rest of the line silently.
  while (done < line.size()) {
    const ssize_t n = ::write(_fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
