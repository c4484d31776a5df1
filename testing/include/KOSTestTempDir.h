#pragma once

#include <string>

namespace kostest {

// A fresh directory under the process's test root, removed with its content
// when the object dies. Not thread-safe to share; make one per test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  // path() + "/" + iName.
  std::string File(const std::string& iName) const;

 private:
  std::string _path;
};

// The per-process root under which the test main put XDG_* and temp dirs.
const std::string& TestRoot();

// Writes iContent to iPath (created or truncated); false on failure.
bool WriteFile(const std::string& iPath, const std::string& iContent);
// Reads the whole file; empty when it cannot be read.
std::string ReadFile(const std::string& iPath);
// Makes iFile impossible to remove (iOn) or removable again: its directory
// read-only, or, for the superuser whom that does not stop, the file
// immutable. false when neither can be done here.
bool Pin(const std::string& iFile, bool iOn);

}  // namespace kostest
