/*
 * Write cuts its text into unchanged runs and hands them to _Raw, with indentation and entities
 * inserted between them; _Raw sends each piece to memory or to the open file. Open and StartMemory
 * both call Close first, so at most one target is active. The indent and escape settings outlive a
 * change of target.
 */
#include "KOSQvsTextSeam.h"

#include <fcntl.h>
#include <unistd.h>

bool KOSQvsTextSeam::Open(const std::string& iPath)
{
  Close();
  if (iPath == "stderr") {
    _file = stderr;
    _ownsFile = false;
  } else {
    const int fd = ::open(iPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    _file = ::fdopen(fd, "w");
    if (!_file) {
      ::close(fd);
      return false;
    }
    _ownsFile = true;
  }
  _atLineStart = true;
  return true;
}

void KOSQvsTextSeam::StartMemory()
{
  Close();
  _memory = true;
  _text.clear();
  _atLineStart = true;
}

void KOSQvsTextSeam::_Raw(std::string_view iText)
{
  if (_memory) _text.append(iText);
  else if (_file) std::fwrite(iText.data(), 1, iText.size(), _file);
}

void KOSQvsTextSeam::Write(std::string_view iText)
{
  if (!IsOpened()) return;
  size_t from = 0;
  for (size_t i = 0; i < iText.size(); ++i) {
    const char c = iText[i];
    // Empty lines get no indentation: with an indent of 2, "a\n\nb" comes out as "  a\n\n  b".
    if (_atLineStart && c != '\n') {
      _Raw(iText.substr(from, i - from));
      from = i;
      _Raw(std::string(static_cast<size_t>(_indent), ' '));
      _atLineStart = false;
    }
    const char* entity = nullptr;
    if (_escape) {
      switch (c) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: break;
      }
    }
    if (entity) {
      _Raw(iText.substr(from, i - from));
      _Raw(entity);
      from = i + 1;
    }
    if (c == '\n') _atLineStart = true;
  }
  _Raw(iText.substr(from));
}

void KOSQvsTextSeam::flush()
{
  if (_file) std::fflush(_file);
}

void KOSQvsTextSeam::Close()
{
  // Only the target is dropped; _text stays readable through ToString until the next StartMemory.
  if (_file) {
    if (_ownsFile) std::fclose(_file);
    else std::fflush(_file);
  }
  _file = nullptr;
  _ownsFile = false;
  _memory = false;
}
