#pragma once

#include <atomic>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

enum QvxWorkspaceCapability : int {
  QvxWorkspaceCapability_LocalSave = 0,           // hosts that keep local-save session images
  QvxWorkspaceCapability_Navigation = 1,          // navigation and viewer hosts
  QvxWorkspaceCapability_EmulateNavigation = 2,   // navigation emulation
};

// Which services the running executable offers, from its name (the first
// argument the process was started with, without directory or last
// extension; "UnknownProcess" when there is none).
//
// The executables of capabilities 0 and 1 come from the settings file
// "$XDG_CONFIG_HOME/KOSQVX/WorkspaceCapabilities" (lines
// "LocalSaveHosts=a,b" and "NavigationHosts=c"), read once, plus the names
// that tests register; both lists are empty by default. Any thread.
class KOSQVX_EXPORT KOSQvxSessionMngtToolbox {
 public:
  KOSQvxSessionMngtToolbox() = delete;

  // S_OK when the executable has the capability, else S_FALSE; capability 2
  // is S_OK only while _emulateNavigationOk is set. E_INVALIDARG for any
  // other value.
  static HRESULT CheckWorkspaceCapability(QvxWorkspaceCapability iCapability);

  // The name the capability lists are compared with.
  static KOSUnicodeString GetExecutableName();

  // Adds iName to the list of capability 0 or 1 (other values are ignored).
  static void RegisterExecutableForTest(QvxWorkspaceCapability iCapability, const KOSUnicodeString& iName);

  // Set by other libraries (and tests) to emulate navigation; 0 at load.
  static std::atomic<unsigned char> _emulateNavigationOk;
};
