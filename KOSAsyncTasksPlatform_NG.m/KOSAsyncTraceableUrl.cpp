#include <algorithm>
#include <cctype>
#include <string>

#include "KOSAsyncTrace.h"

bool KOSAsyncIsSecretName(const std::string& iText)
{
  std::string name = iText;
  static const char* const kWords[] = {"token", "ticket", "password", "passwd", "pwd", "secret",
                                       "cookie", "session", "auth", "key", "sig"};
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matches anywhere in the lower-cased name, so "AccessToken" counts, and so does "monkey"
  // because of "key".
  for (const char* word : kWords)
    if (name.find(word) != std::string::npos) return true;
  return false;
}

KOSUnicodeString KOSAsyncTraceableUrl(const KOSUnicodeString& iUrl)
{
  std::string url = iUrl.ConvertToUTF8();
  // User information sits between "//" and the last "@" of the authority.
  const std::size_t slashes = url.find("//");
  if (slashes != std::string::npos) {
    const std::size_t start = slashes + 2;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) url.erase(start, at + 1 - start);
  }
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return KOSUnicodeString(url);
  const std::size_t hash = std::min(url.find('#', question), url.size());
  std::string kept;
  std::size_t pos = question + 1;
  // A parameter without "=" is all name. Empty ones vanish, so "a=1&&b=2" becomes "a=1&b=2"; when
  // no parameter is left, the question mark goes too.
  while (pos <= hash) {
    const std::size_t amp = std::min(url.find('&', pos), hash);
    const std::string parameter = url.substr(pos, amp - pos);
    if (!parameter.empty() && !KOSAsyncIsSecretName(parameter.substr(0, parameter.find('=')))) {
      if (!kept.empty()) kept += '&';
      kept += parameter;
    }
    pos = amp + 1;
  }
  std::string out = url.substr(0, question);
  if (!kept.empty()) out += '?' + kept;
  out += url.substr(hash);
  return KOSUnicodeString(out);
}
