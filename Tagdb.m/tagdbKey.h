#pragma once

#include <cstdlib>
#include <new>
#include <utility>

#include "TagdbTypes.h"

namespace Tagdb {

class tagdbFile;

// A key of a store: ordered by compare, prefix-tested by match, written to and
// read back from node files. Heap keys (newInstance, copy, readers) are freed
// by release; keys made by the constructors live where the caller put them.
class KOSQVX_EXPORT tagdbKey {
 public:
  // A new heap key of the same kind owning a copy of the bytes.
  virtual tagdbKey* copy() = 0;
  // Negative when this key sorts before iOther, 0 equal, positive after.
  virtual int compare(tagdbKey* iOther) = 0;
  // The iterators' prefix test: this key is the prefix, iOther the candidate.
  virtual int match(tagdbKey* iOther) = 0;
  virtual Status write(tagdbFile* iFile) = 0;
  // Frees the key and the bytes its clean mode says it owns.
  virtual void release() = 0;

 protected:
  tagdbKey() = default;
  tagdbKey(const tagdbKey&) = default;
  tagdbKey& operator=(const tagdbKey&) = default;
  ~tagdbKey() = default;
};

// A record of a store: opaque bytes written to and read back from leaves.
class KOSQVX_EXPORT tagdbRecord {
 public:
  virtual Status write(tagdbFile* iFile) = 0;
  virtual void release() = 0;

 protected:
  tagdbRecord() = default;
  tagdbRecord(const tagdbRecord&) = default;
  tagdbRecord& operator=(const tagdbRecord&) = default;
  ~tagdbRecord() = default;
};

using KeyReader = Status (*)(tagdbKey*& oKey, tagdbFile* iFile);
using RecordReader = Status (*)(tagdbRecord*& oRecord, tagdbFile* iFile);

namespace detail {

// Heap objects of the key and record kinds come from the C allocator, with
// room for iExtra bytes right behind the object (the inline copy of clean
// mode 0); freeObject destroys and frees them.
template <class T, class... Args>
T* newObject(std::size_t iExtra, unsigned char*& oExtra, Args&&... args)
{
  void* mem = std::malloc(sizeof(T) + (iExtra ? iExtra : 1));
  if (!mem) std::abort();
  oExtra = static_cast<unsigned char*>(mem) + sizeof(T);
  return new (mem) T(std::forward<Args>(args)...);
}

template <class T>
void freeObject(T* iObject)
{
  iObject->~T();
  std::free(iObject);
}

}  // namespace detail

}  // namespace Tagdb
