/*
 * Writes performance records to an audit file private to the process and passes log texts on to
 * the XML tracer when it is active. The directory and the file are made at most once and shared by
 * all log objects, each of which opens its own append stream on that file. A record's theme field
 * decides whether it goes to the file, and check-in begin and end records also drive an
 * asynchronous end notification. Without a usable file the file output and the notification are
 * skipped, while tracing still works.
 */
#include "KOSQvxAuditLogMgt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "KOSEnv.h"
#include "KOSNuxTraceMessage.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSTime.h"
#include "KOSUuid.h"

namespace {

// Read once, when the library is loaded.
const bool kPerfoLogsOff = KOSGetEnv("DEACTIVATE_PERFO_LOGS") != nullptr;

// The audit directory and file of the process, made at most once. The
// directory stays open so that every writer opens the file in the directory
// that was checked, whatever its path names later.
struct AuditPlace {
  int rootResult = 1;  // GetAuditRootDirectory's answer
  std::string root;    // "$KOSTemp/AuditG8"
  int dirFd = -1;      // that directory, checked private
  int fileResult = 0;  // GetNewAuditFile's answer
  std::string name;    // the file's name in the directory
  std::string path;    // root + "/" + name
  std::atomic<bool> made{false};  // path is set
};

// Opens iPath as a directory of this user, never through a link, and makes
// it 0700. -1 when it is something else.
int OpenPrivateDirectory(const std::string& iPath)
{
  const int fd = ::open(iPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // The checks use the open descriptor rather than the path, so they apply to the very directory
  // that later calls use.
  struct stat st{};
  // Group or other permissions are removed rather than refused: mode 0755 leaves 055 after the
  // mask, so fchmod sets 0700. Another owner, or a failed fchmod, rejects the directory.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a text holds another.
bool Holds(const KOSUnicodeString& iText, const char* iPart)
{
  return iText.SearchSubString(KOSUnicodeString(iPart)) >= 0;
}

// Removes the theme field iField ("Them=Perfo") and the ";" after it.
void DropThemeField(KOSUnicodeString& ioText, const char* iField)
{
  const KOSUnicodeString field(iField);
  const int at = ioText.SearchSubString(field);
  if (at < 0) return;
  int end = at + field.GetLengthInChar();
  // The separator goes with the field, so "Them=Perfo;A=1" becomes "A=1". A field at the end of
  // the text has none to remove.
  if (end < ioText.GetLengthInChar() && ioText[end] == u';') ++end;
  ioText = ioText.SubString(0, at) + ioText.SubString(end);
}

// The decimal number after "WrittenBytes=", 0 when there is none; a number
// past the range of an int gives its largest value.
int WrittenBytes(const KOSUnicodeString& iText)
{
  const KOSUnicodeString key("WrittenBytes=");
  const int at = iText.SearchSubString(key);
  if (at < 0) return 0;
  long long value = 0;
  bool any = false;
  for (int i = at + key.GetLengthInChar(); i < iText.GetLengthInChar(); ++i) {
    const char16_t c = iText[i];
    if (c < u'0' || c > u'9') break;
    any = true;
    value = value * 10 + (c - u'0');
    // Stopping here also keeps value from overflowing on a long run of digits.
    if (value > INT_MAX) return INT_MAX;
  }
  return any ? static_cast<int>(value) : 0;
}

void TraceNode(const char* iTag, const KOSUnicodeString& iText)
{
  KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString(iTag), KOSUnicodeString("Info"), InfoMessage(), 0,
                                   KOSUnicodeString("VYT"))
      << iText << EndXmlMessage;
}

AuditPlace& Place()
{
  static AuditPlace place;
  return place;
}

}  // namespace

int KOSQvxAuditLogMgt::GetAuditRootDirectory(std::string& oPath)
{
  // The static runs the setup once, even with concurrent first calls, and keeps its result. A
  // failure is therefore permanent, and later changes to KOSTemp have no effect.
  static const int result = [] {
    AuditPlace& place = Place();
    const char* temp = KOSGetEnv("KOSTemp");
    if (temp == nullptr || *temp == '\0') return 1;
    std::error_code ec;
    std::filesystem::create_directories(temp, ec);
    // The errors of create_directories are not looked at; what counts is whether a directory is
    // there afterwards.
    if (!std::filesystem::is_directory(temp, ec)) return 1;
    std::string root = std::string(temp) + "/AuditG8";
    // An existing entry is accepted at this point because OpenPrivateDirectory then checks its
    // type, owner and mode.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return 1;
    place.dirFd = OpenPrivateDirectory(root);
    if (place.dirFd < 0) return 1;
    // Set last, so oPath comes back empty whenever the result is 1.
    place.root = std::move(root);
    return 0;
  }();
  oPath = Place().root;
  return result;
}

std::string KOSQvxAuditLogMgt::GetClientId()
{
  const KOSUuid::Bytes bytes = KOSUuid().GetBytes();
  char words[40];
  std::uint32_t w[4];
  for (int i = 0; i < 4; ++i)
    w[i] = static_cast<std::uint32_t>(bytes[4 * i]) << 24 | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[4 * i + 2]) << 8 | bytes[4 * i + 3];
  // The words are printed without leading zeros, so the length varies: 0x0000000a gives just "a".
  // Four words take at most 32 digits, which fits the buffer.
  std::snprintf(words, sizeof words, "%x%x%x%x", w[0], w[1], w[2], w[3]);
  char id[64];
  std::snprintf(id, sizeof id, "%s-%i", words, static_cast<int>(::getpid()));
  return id;
}

int KOSQvxAuditLogMgt::GetNewAuditFile(std::string& oPath)
{
  static const int result = [] {
    std::string root;
    if (GetAuditRootDirectory(root) != 0) return 0;
    AuditPlace& place = Place();
    const std::string name =
        KOSTime::GetCurrentLocalTime().ConvertToString("%Y-%m-%d_%Hh%Mm%Ss").ConvertToUTF8() + "_" + GetClientId() +
        "_perfos.log";
    // O_EXCL makes the call fail if the name already exists, so an existing file is never taken
    // over. The descriptor is closed again because each log object opens its own.
    const int fd =
        ::openat(place.dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    ::close(fd);
    place.name = name;
    place.path = root + "/" + name;
    // Stored after name and path are complete. The release pairs with the acquire in
    // GetAuditFilePath, which reads the path without passing through this static's initialization.
    place.made.store(true, std::memory_order_release);
    return 1;
  }();
  oPath = Place().path;
  return result;
}

std::string KOSQvxAuditLogMgt::GetAuditFilePath()
{
  // Only asks for the path: it never creates the file, and gives an empty string until one has
  // been made.
  return Place().made.load(std::memory_order_acquire) ? Place().path : std::string();
}

KOSQvxAuditLogMgt::KOSQvxAuditLogMgt()
{
  if (kPerfoLogsOff) return;
  std::string path;
  if (GetNewAuditFile(path) == 0) return;
  // O_APPEND makes each write land at the current end, so several log objects can share the file.
  // Without O_CREAT a file removed in the meantime is not made again.
  const int fd = ::openat(Place().dirFd, Place().name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  // On success the stream owns the descriptor and fclose closes it; only when fdopen fails must it
  // be closed by hand.
  _file = ::fdopen(fd, "a");
  if (_file == nullptr) ::close(fd);
}

KOSQvxAuditLogMgt::~KOSQvxAuditLogMgt()
{
  if (_file == nullptr) return;
  std::fflush(_file);
  std::fclose(_file);
}

void KOSQvxAuditLogMgt::AddLogInfo(KOSQvxLogInfos& iInfos)
{
  KOSUnicodeString s = iInfos.ConvertToString();
  if (Holds(s, "Them=Perfo")) {
    DropThemeField(s, "Them=Perfo");
    // Only the label is removed and what follows it stays, so "DUMMY=5" becomes "5". Each pass
    // shortens the text, so the loop ends.
    while (s.SearchSubString(KOSUnicodeString("DUMMY=")) >= 0) {
      const int at = s.SearchSubString(KOSUnicodeString("DUMMY="));
      s = s.SubString(0, at) + s.SubString(at + 6);
    }
    if (_file != nullptr) {
      std::fputs(s.ConvertToUTF8().c_str(), _file);
      // Flushed after each record, so the text leaves the stdio buffer before the next one.
      std::fflush(_file);
      if (Holds(s, "WPTCheckin")) {
        if (Holds(s, "WPTBegin")) {
          // Remembered in this object for the matching end record, so both records must go through
          // the same instance for the notification to carry the right start time.
          _beginTime = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
        } else if (Holds(s, "WPTEnd")) {
          const int written = WrittenBytes(s);
          const std::int64_t begin = _beginTime;
          KOSQvxAsyncRequestNotifier::get().Publish(KOSQvxAsyncRequestNotifier::Event_End, [&] {
            return KOSQvxAsyncRequestNotifier::BuildEndContext(KOSQvxAsyncRequestNotifier::requestType_WPT, begin,
                                                               KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC(),
                                                               written, 0);
          });
        }
      }
    }
  } else if (Holds(s, "Them=JOVQPerfo")) {
    DropThemeField(s, "Them=JOVQPerfo");
    if (_file != nullptr) {
      std::fputs(s.ConvertToUTF8().c_str(), _file);
      std::fflush(_file);
    }
  }

  // From here on s is the text with its theme field already removed, so traces and file show the
  // same content.
  if (!KOSQvsXmlTraces::IsActive()) return;
  const KOSUnicodeString end("PLMCommandEnd");
  if (const int at = s.SearchSubString(end); at >= 0) {
    // One separator after the marker is skipped as well: "PLMCommandEnd;Q" is cut at 13 + 1 and
    // traces "Q". The minimum keeps the start inside the text when nothing follows the marker.
    TraceNode("PLMQuery", s.SubString(std::min(at + end.GetLengthInChar() + 1, s.GetLengthInChar())));
  } else if (!Holds(s, "PLMCommandBegin")) {
    // Begin records are left out of the trace; other texts without the end marker are traced
    // whole.
    TraceNode("AuditLog", s);
  }
}
