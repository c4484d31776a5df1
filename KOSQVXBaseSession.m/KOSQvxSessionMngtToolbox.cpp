/*
 * Decides whether the running executable may use a workspace capability by looking up its name in
 * one host list per capability. The lists are filled once from a settings file in the user's
 * configuration directory, and RegisterExecutableForTest can add to them later under the same
 * mutex that lookups take. Navigation emulation has no list and depends on an atomic flag alone.
 */
#include "KOSQvxSessionMngtToolbox.h"

#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "HLMSysTSArgs.h"
#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSQvxAsserts.h"

std::atomic<unsigned char> KOSQvxSessionMngtToolbox::_emulateNavigationOk{0};

namespace {

struct HostLists {
  std::mutex mutex;
  // ReadSettings fills index 0 for local save and 1 for navigation, while the other functions
  // index by QvxWorkspaceCapability, so the two numberings must agree.
  std::vector<KOSUnicodeString> names[2];  // guarded by mutex
};

// Returns a view into iText, which must outlive it. Stripping the carriage return lets files with
// CR LF line ends be read.
std::string_view Trim(std::string_view iText)
{
  const auto first = iText.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = iText.find_last_not_of(" \t\r");
  return iText.substr(first, last - first + 1);
}

std::string SettingsPath()
{
  const char* config = KOSGetEnv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over and HOME is tried. If neither is absolute, the empty
  // result means that no file is read.
  if (config && *config == '/') return std::string(config) + "/KOSQVX/WorkspaceCapabilities";
  const char* home = KOSGetEnv("HOME");
  if (home && *home == '/') return std::string(home) + "/.config/KOSQVX/WorkspaceCapabilities";
  return {};
}

void ReadSettings(HostLists& ioLists)
{
  const std::string path = SettingsPath();
  if (path.empty()) return;
  // If the file can't be opened, the first getline fails and the lists stay empty.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view text = Trim(line);
    if (text.empty() || text.front() == '#') continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = Trim(text.substr(0, equals));
    int capability;
    if (key == "LocalSaveHosts") capability = 0;
    else if (key == "NavigationHosts") capability = 1;
    else continue;
    std::string_view values = text.substr(equals + 1);
    while (!values.empty()) {
      // For "a, ,b" the names are a and b, as the blank piece is dropped. With no comma left, the
      // rest is taken whole and the loop ends.
      const auto comma = values.find(',');
      const std::string_view name = Trim(values.substr(0, comma));
      if (!name.empty()) ioLists.names[capability].emplace_back(name);
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
  }
}

// Built on first use, settings file first.
HostLists& Lists()
{
  // The language runs this initialiser once even if threads race, so ReadSettings needs no lock.
  // The object is not deleted and stays usable during process exit.
  static HostLists* lists = [] {
    auto* made = new HostLists;
    ReadSettings(*made);
    return made;
  }();
  return *lists;
}

}  // namespace

KOSUnicodeString KOSQvxSessionMngtToolbox::GetExecutableName()
{
  // The first argument the process was started with, without its directory
  // and its last extension.
  std::string name;
  const std::vector<std::string>& arguments = GetMainArguments();
  // A missing, empty or one-character argument leaves the name empty and ends as UnknownProcess.
  if (!arguments.empty() && arguments.front().size() > 1) {
    std::string directory, extension;
    if (FAILED(KOSSplitPathEx(arguments.front(), directory, name, extension))) {
      __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("KOSSplitPathEx failed"));
      name.clear();
    }
  }
  return name.empty() ? KOSUnicodeString("UnknownProcess") : KOSUnicodeString(name);
}

HRESULT KOSQvxSessionMngtToolbox::CheckWorkspaceCapability(QvxWorkspaceCapability iCapability)
{
  if (iCapability == QvxWorkspaceCapability_EmulateNavigation) return _emulateNavigationOk.load() ? S_OK : S_FALSE;
  if (iCapability != QvxWorkspaceCapability_LocalSave && iCapability != QvxWorkspaceCapability_Navigation)
    return E_INVALIDARG;
  const KOSUnicodeString name = GetExecutableName();
  HostLists& lists = Lists();
  std::lock_guard lock(lists.mutex);
  for (const KOSUnicodeString& entry : lists.names[iCapability])
    if (entry == name) return S_OK;
  return S_FALSE;
}

void KOSQvxSessionMngtToolbox::RegisterExecutableForTest(QvxWorkspaceCapability iCapability,
                                                         const KOSUnicodeString& iName)
{
  if (iCapability != QvxWorkspaceCapability_LocalSave && iCapability != QvxWorkspaceCapability_Navigation) return;
  HostLists& lists = Lists();
  std::lock_guard lock(lists.mutex);
  lists.names[iCapability].push_back(iName);
}
