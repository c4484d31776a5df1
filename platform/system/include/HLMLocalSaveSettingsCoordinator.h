#pragma once

#include <functional>
#include <string>

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSUnicodeString.h"

// Where the session images of the running application live, and their
// registration. The images of an application are the directories of its own
// root, "<local-save root>/<process name>", made 0700 (with the local-save
// root) at the first listing or creation. The local-save root is
// "KOS_LOCALSAVE_ROOT" when that is an absolute path, else the setting "Root"
// of the repository "LocalSave", else "$XDG_STATE_HOME/KOSQVX/LocalSave"
// ("~/.local/state" without it); it is resolved when the object is made.
// A value type; one thread at a time.
class HLMLocalSaveSettingsCoordinator {
 public:
  HLMLocalSaveSettingsCoordinator();

  // The paths of the application's image directories (real directories, not
  // links), in name order. S_OK; the file-layer code when the root cannot be
  // made or read (then oPaths is empty).
  HRESULT GetImageList(KOSListValKOSUnicodeString& oPaths);
  // Makes a new image directory (0700), named the process name, "_" and the
  // local time as "Y_M_D_h_m_s", and gives its path. The directory is made
  // under a name that listings skip, handed to iPrepare (which holds what
  // keeps other processes out of it), and only then renamed into place, never
  // over an existing name: when the name is taken, the next seconds are tried.
  // A listing removes such a directory whose maker is gone. S_OK; iPrepare's
  // failure (the directory removed); a file-layer code.
  using Prepare = std::function<HRESULT(const KOSUnicodeString& iUnlistedPath)>;
  HRESULT CreateImage(KOSUnicodeString& oPath, const Prepare& iPrepare = {});
  // Takes note of the chosen image. S_OK; E_INVALIDARG for a path that is no
  // image directory of the application root.
  HRESULT SelectImage(const KOSUnicodeString& iPath);
  // Removes the image directory with all it holds (links are removed, never
  // followed). S_OK, also when it is gone already; E_INVALIDARG for a path
  // that is not a directory name directly under the application root.
  HRESULT DeleteImage(const KOSUnicodeString& iPath);
  // The program's name ("UnknownProcess" when none), or the name a test set.
  KOSUnicodeString GetProcessName() const;

  const std::string& GetRoot() const { return _root; }
  const KOSUnicodeString& GetSelectedImage() const { return _selected; }

  // Tests: the process name for coordinators made afterwards ("" gives the
  // program's name back).
  static void SetProcessNameForTest(const std::string& iName);
  // Tests: called with the unlisted path of each new image before iPrepare
  // runs (empty: none).
  static void SetCreationGateForTest(std::function<void(const std::string&)> iGate);

 private:
  HRESULT _MakeRoot() const;
  HRESULT _Publish(const std::string& iUnlisted, KOSUnicodeString& oPath) const;
  void _RemoveAbandoned(const std::string& iName) const;
  bool _IsImagePath(const KOSUnicodeString& iPath, std::string& oPath) const;

  std::string _processName;
  std::string _root;  // the application's own root
  KOSUnicodeString _selected;
};
