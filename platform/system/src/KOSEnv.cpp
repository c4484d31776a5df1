/*
 * Keeps an in-process overlay of settings in front of the process environment. A put stores into
 * the overlay under the exclusive lock; a lookup tries the overlay under the shared lock and then
 * falls back to getenv, so an overlaid name wins. The typed readers parse what the lookup returns
 * and fall back to the caller's default. The child environment builder merges both sources,
 * because overlay values are not visible through environ.
 */
#include "KOSEnv.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>

extern char** environ;

namespace {

// Texts put into the overlay are kept for the life of the process so that a
// pointer handed out stays valid. The overlay is never destroyed: modules
// read it from static initialisers and destructors.
struct EnvOverlay {
  std::shared_mutex mutex;
  // The transparent comparator lets a lookup search by string_view without building a std::string.
  std::map<std::string, const char*, std::less<>> values;
  // A deque leaves existing strings in place when it grows. A vector could move them, and a short
  // string keeps its characters inside the object, so pointers in values would dangle.
  std::deque<std::string> texts;
};

EnvOverlay& Overlay()
{
  static EnvOverlay* const overlay = new EnvOverlay;
  return *overlay;
}

bool EqualsNoCase(std::string_view iA, std::string_view iB)
{
  if (iA.size() != iB.size()) return false;
  for (std::size_t i = 0; i < iA.size(); ++i) {
    char a = iA[i], b = iB[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

const char* KOSGetEnv(const char* iName)
{
  if (iName == nullptr || *iName == '\0') return nullptr;
  EnvOverlay& overlay = Overlay();
  {
    std::shared_lock lock(overlay.mutex);
    if (auto it = overlay.values.find(std::string_view(iName)); it != overlay.values.end()) return it->second;
  }
  // Nothing in the library calls setenv, so the process environment only
  // changes before threads start (test mains, hosts).
  return std::getenv(iName);
}

int KOSPutEnv(const char* iNameEqualsValue)
{
  if (iNameEqualsValue == nullptr) return -1;
  const char* equals = std::strchr(iNameEqualsValue, '=');
  if (equals == nullptr || equals == iNameEqualsValue) return -1;
  // The split is at the first '=', so "A=B=C" gives name "A" and value "B=C". "A=" stores an empty
  // text, which hides a process value instead of removing it.
  std::string name(iNameEqualsValue, equals);
  EnvOverlay& overlay = Overlay();
  std::unique_lock lock(overlay.mutex);
  const std::string& text = overlay.texts.emplace_back(equals + 1);
  // A repeated put only redirects the map to the new text. The old one stays in texts, so memory
  // grows with each put.
  overlay.values[std::move(name)] = text.c_str();
  return 0;
}

std::vector<std::string> KOSBuildChildEnvironment()
{
  std::map<std::string, std::string, std::less<>> merged;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    // emplace keeps the first entry if environ holds a name twice.
    merged.emplace(std::string(const_cast<const char*>(*entry), equals), std::string(equals + 1));
  }
  {
    EnvOverlay& overlay = Overlay();
    std::shared_lock lock(overlay.mutex);
    // Assignment, unlike emplace above, lets the overlay replace an inherited value.
    for (const auto& [name, value] : overlay.values) merged[name] = value;
  }
  std::vector<std::string> block;
  block.reserve(merged.size());
  for (const auto& [name, value] : merged) block.push_back(name + "=" + value);
  return block;
}

bool KOSPlxGetBoolEnvValue(const char* iName, bool iDefault)
{
  const char* text = KOSGetEnv(iName);
  if (text == nullptr) return iDefault;
  for (const char* word : {"1", "true", "yes", "on"})
    if (EqualsNoCase(text, word)) return true;
  for (const char* word : {"0", "false", "no", "off"})
    if (EqualsNoCase(text, word)) return false;
  // Unrecognised text, including an empty value, counts as not set.
  return iDefault;
}

int KOSPlxGetIntEnvValue(const char* iName, int iDefault)
{
  const char* text = KOSGetEnv(iName);
  if (text == nullptr) return iDefault;
  while (*text == ' ' || *text == '\t') ++text;
  if (*text == '\0') return iDefault;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // end == text means no digits were found. A number followed by other text, such as "12abc",
  // passes here but is refused by the check after the trailing blanks.
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return iDefault;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return iDefault;
  return static_cast<int>(value);
}

const KOSPlxEnv& plx_env()
{
  // Read once, on the first call; later puts do not change this snapshot.
  static const KOSPlxEnv env = [] {
    KOSPlxEnv e;
    e.VKM_UQT_IN = KOSGetEnv("VKM_UQT_IN");
    e.UQT_LOG_NAME = KOSGetEnv("UQT_LOG_NAME");
    // Presence alone sets the mode bit, so an empty value also does.
    if (e.VKM_UQT_IN) e.mode |= KOSPlxEnv::kModeUnitTest;
    if (e.UQT_LOG_NAME) e.mode |= KOSPlxEnv::kModeUnitTestLog;
    return e;
  }();
  return env;
}

int KOSDevelopmentStage(int)
{
  const char* text = KOSGetEnv("KOS_DEVELOPMENT_STAGE");
  return text != nullptr && std::strcmp(text, "1") == 0 ? 1 : 0;
}
