#pragma once

#include "tagdbKey.h"

namespace Tagdb {

// A key of arbitrary bytes, ordered by length first, then by unsigned bytes.
// Clean mode: 0 the bytes are referenced (constructor) or inline behind the
// object (newInstance, copy); 2 a C-allocator buffer the key frees; 1 a
// caller's buffer that stays the caller's.
class KOSQVX_EXPORT tagdbBlobKey : public tagdbKey {
 public:
  // References iBytes (not copied, not owned).
  tagdbBlobKey(const void* iBytes = nullptr, int iLength = 0) : _bytes(iBytes), _length(iLength), _cleanMode(0) {}

  // Mode 0 copies the bytes behind the object; non-zero references them and
  // keeps the mode (2 hands the buffer over, 1 does not).
  static tagdbBlobKey* newInstance(const void* iBytes, int iLength, CleanMode iMode);
  // Reads a byte string: a key owning it (mode 2), null for the null item;
  // with a null file, the prototype (writes the null item).
  static Status newInstanceFromFile(tagdbKey*& oKey, tagdbFile* iFile);

  tagdbKey* copy() override;
  int compare(tagdbKey* iOther) override;
  int match(tagdbKey* iOther) override;
  Status write(tagdbFile* iFile) override;
  void release() override;

  void getData(const void*& oBytes, int& oLength) const { oBytes = _bytes; oLength = _length; }

 private:
  const void* _bytes;
  int _length;
  int _cleanMode;
};

}  // namespace Tagdb
