#pragma once

#include "tagdbKey.h"

namespace Tagdb {

// A record of opaque bytes. Clean mode 0: the bytes are referenced
// (constructor) or inline behind the object (newInstance); 1 or 2: a
// C-allocator buffer that the record frees.
class KOSQVX_EXPORT tagdbBlobRecord : public tagdbRecord {
 public:
  tagdbBlobRecord(const void* iBytes = nullptr, int iLength = 0) : _bytes(iBytes), _length(iLength), _cleanMode(0) {}

  // Mode 0 copies the bytes (null gives an empty record of length 0);
  // non-zero takes the caller's buffer, freed at release.
  static tagdbBlobRecord* newInstance(const void* iBytes, int iLength, CleanMode iMode);
  // Reads a byte string (clean mode 2); null for the null item; a null file
  // gives the prototype.
  static Status newInstanceFromFile(tagdbRecord*& oRecord, tagdbFile* iFile);

  Status write(tagdbFile* iFile) override;
  void release() override;
  void getData(const void*& oBytes, int& oLength) const { oBytes = _bytes; oLength = _length; }
  // For the factories only.
  void setCleanMode(int iMode) { _cleanMode = iMode; }

 private:
  const void* _bytes;
  int _length;
  int _cleanMode;
};

// The second record kind, which the single-process cache uses: the same bytes
// with clean mode 1 from files, and any non-zero mode freeing its buffer.
class KOSQVX_EXPORT tagdbBlobRecordDouble : public tagdbRecord {
 public:
  tagdbBlobRecordDouble(const void* iBytes = nullptr, int iLength = 0)
      : _bytes(iBytes), _length(iLength), _cleanMode(0) {}

  // Null bytes give an empty record; iReference true takes the caller's
  // C-allocator buffer (freed at release), false copies the bytes.
  static tagdbBlobRecordDouble* newInstance(const void* iBytes, int iLength, Boolean iReference);
  static Status newInstanceFromFile(tagdbRecord*& oRecord, tagdbFile* iFile);

  Status write(tagdbFile* iFile) override;
  void release() override;
  void getData(const void*& oBytes, int& oLength) const { oBytes = _bytes; oLength = _length; }
  // For the factories only.
  void setCleanMode(int iMode) { _cleanMode = iMode; }

 private:
  const void* _bytes;
  int _length;
  int _cleanMode;
};

}  // namespace Tagdb
