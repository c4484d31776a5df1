#pragma once

#include <memory>
#include <string>

#include "KOSTestLiveChild.h"

namespace kossessionimage {

// An image directory as an earlier session left it.
struct DiskImage {
  int status = 1;  // as written in "is.log"
  int valid = 1;
  int validity1 = 0;
  int validity2 = 1;
  bool reserveId = true;   // a local-save identifier reserved in the cache
  bool releaseId = false;  // ... and released again
  bool journal = true;     // "db.dat" naming the transaction below
  bool restorableTransaction = true;  // "T1" with a restorable "is.log" copy
  bool quenzel = false;    // "quenzel.data"
};
// Writes iImage into the existing directory iPath.
void MakeDiskImage(const std::string& iPath, const DiskImage& iImage);

// The second line (the status) of "is.log" in iDirectory.
std::string StatusLine(const std::string& iDirectory);

// What the session probe answers to "trylock <path>" ("lock=<code>").
std::string ProbeTryLock(const std::string& iPath);

// A probe that holds a file until the object goes.
class HeldFile {
 public:
  explicit HeldFile(const std::string& iPath);
  ~HeldFile();
  bool Held() const { return _held; }

 private:
  std::unique_ptr<kostest::LiveChild> _child;
  bool _held = false;
};

}  // namespace kossessionimage
