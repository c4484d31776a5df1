#pragma once

#include <string>

#include "KOSHResult.h"

// One path of the file system and what can be done to it. A value type; any
// thread, one object per thread. Failures carry errno (KOSSysErrors.h).
class HLMSysPath {
 public:
  HLMSysPath() = default;
  explicit HLMSysPath(std::string iPath) : _path(std::move(iPath)) {}

  // E_INVALIDARG for an empty path.
  HRESULT Set(const std::string& iPath);
  const std::string& Get() const { return _path; }

  // The path taken lexically (no link resolved): repeated "/" and "."
  // components dropped, ".." removing the component before it (above "/" it
  // stays "/"; a relative path keeps the ".." it cannot take), no final "/"
  // but for "/" itself. "" stays "", and a relative path that ends empty is ".".
  HLMSysPath Normalized() const;
  // The lexical parent of the normalised path: "/a/b" gives "/a", "/a" and
  // "/" give "/", "a" gives ".", "." and ".." give ".." and "../..", "" gives "".
  HLMSysPath GetParent() const;

  bool Exists() const;
  bool IsDirectory() const;

  // Removes the file, link or empty directory. iRecursive 1 removes a
  // directory with everything under it (links are removed, not followed).
  // S_OK; the code for ENOENT when nothing is there.
  HRESULT Remove(int iRecursive = 0) const;
  // Creates the directory, with its missing parents when iParents.
  HRESULT MakeDirectory(bool iParents = true) const;
  // Moves the file or directory to iTarget (rename; an existing target file
  // is replaced). The code for EXDEV across file systems.
  HRESULT Move(const HLMSysPath& iTarget) const;

 private:
  std::string _path;
};

// Removes everything under the directory open at iDirFd (which it closes),
// working through descriptors so a link met on the way is removed, not
// followed. 0, or the first errno met.
int HLMSysRemoveDirectoryContent(int iDirFd);
