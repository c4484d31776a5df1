/*
 * Keeps a string map as a text file with one line per entry, key and value parted by a tab, and
 * with tabs, newlines and backslashes inside them escaped. A change reads the whole file, edits
 * the map and writes it all back, under a lock on a side file that makes writers take turns.
 * Readers take no lock: the rename shows them either the old file or the new one.
 */
#include "KOSKeyValueFile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "KOSSysFile.h"

namespace {

void AppendEscaped(const std::string& iText, std::string& ioOut)
{
  for (char c : iText) {
    if (c == '\\') ioOut += "\\\\";
    else if (c == '\t') ioOut += "\\t";
    else if (c == '\n') ioOut += "\\n";
    else ioOut += c;
  }
}

// Undoes AppendEscaped in one pass, so an escaped backslash followed by a t stays those two
// characters and does not turn into a tab. A lone backslash at the end is kept.
std::string Unescaped(const std::string& iText)
{
  std::string out;
  for (std::size_t i = 0; i < iText.size(); ++i) {
    if (iText[i] == '\\' && i + 1 < iText.size()) {
      const char c = iText[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += iText[i];
    }
  }
  return out;
}

HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }

}  // namespace

std::map<std::string, std::string> KOSKeyValueFile::Read(const std::string& iPath)
{
  std::map<std::string, std::string> values;
  int fd = -1;
  if (KOSSysFileOpen(iPath.c_str(), KOSSysFileMode::Read, fd) < 0) return values;
  std::string text;
  char buffer[4096];
  for (std::int64_t n; (n = KOSSysFileRead(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  KOSSysFileClose(fd);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) values[Unescaped(line.substr(0, tab))] = Unescaped(line.substr(tab + 1));
  }
  return values;
}

HRESULT KOSKeyValueFile::Update(const std::string& iPath, const std::string& iKey,
                                const std::optional<std::string>& iValue)
{
  int lockFd;
  // The lock sits on a file of its own because each update replaces the data file: a lock on that
  // would stay with the old file, and a writer opening the new one would not meet it.
  do lockFd = ::open((iPath + ".lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (lockFd < 0 && errno == EINTR);
  if (lockFd < 0) return FromErrno(errno);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  // An open file description lock also holds off other threads of this process, since each call
  // opens the lock file itself.
  do rc = ::fcntl(lockFd, F_OFD_SETLKW, &lock);
  while (rc < 0 && errno == EINTR);
  HRESULT hr = rc < 0 ? FromErrno(errno) : S_OK;
  if (SUCCEEDED(hr)) {
    std::map<std::string, std::string> values = Read(iPath);
    if (iValue) values[iKey] = *iValue;
    else values.erase(iKey);
    std::string text;
    for (const auto& [key, value] : values) {
      AppendEscaped(key, text);
      text += '\t';
      AppendEscaped(value, text);
      text += '\n';
    }
    // A new file beside the old one, synced, then renamed over it.
    const std::string temp = iPath + ".tmp" + std::to_string(::getpid());
    int fd = -1;
    int err = KOSSysFileOpen(temp.c_str(), KOSSysFileMode::WriteTruncate, fd);
    if (err == 0) {
      err = KOSSysFileWrite(fd, text.data(), text.size());
      if (err == 0) err = KOSSysFileSync(fd);
      KOSSysFileClose(fd);
      if (err == 0) err = KOSSysFileRename(temp.c_str(), iPath.c_str(), true);
      if (err == 0) KOSSysFileSyncDirOf(iPath.c_str());
      if (err != 0) KOSSysFileRemove(temp.c_str());
    }
    hr = err == 0 ? S_OK : FromErrno(-err);
  }
  ::close(lockFd);  // drops the lock
  return hr;
}
