/*
 * Writes one formatted line to file descriptor 2, then hands the separate parts to the hook, if
 * one is set.
 */
#include "KOSPlxErrorStream.h"

#include <unistd.h>

constinit std::atomic<KOSPlx::ErrorStreamHook> KOSPlxErrorStreamHook{nullptr};

void KOSPlx::WriteErrorStream(char iLetter, const char* iSource, const std::string& iText)
{
  std::string line;
  line += iLetter;
  line += ' ';
  line += iSource ? iSource : "";
  line += ": ";
  line += iText;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    // A short write resumes after the bytes taken; an error drops the rest.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (auto hook = KOSPlxErrorStreamHook.load()) hook(iLetter, iSource, iText);
}
