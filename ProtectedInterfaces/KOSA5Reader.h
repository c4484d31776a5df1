#pragma once

#include <cstdint>
#include <cstdio>

#include "KOSHResult.h"
#include "KOSQvxExport.h"

namespace KOSA5 {

// A source of bytes for the brace-list scanner. A reader is used by one
// thread at a time.
class KOSQVX_EXPORT Reader {
 public:
  virtual ~Reader();
  // The next byte as 0 to 255, or -1 once the input has ended.
  virtual int input() = 0;
};

// Reads a C file with fgetc. The file must be open; the reader does not own it.
class KOSQVX_EXPORT FileReader : public Reader {
 public:
  explicit FileReader(FILE* iFile) : _file(iFile) {}
  int input() override;

 private:
  FILE* _file;
};

// Reads a memory block that the caller keeps alive while the reader is used.
// The length is 64-bit, so pieces over 2 GiB are read whole; a negative
// length reads nothing, and so does null data (whatever the length).
class KOSQVX_EXPORT MappedMemoryReader : public Reader {
 public:
  MappedMemoryReader(const char* iData, std::int64_t iLength);
  int input() override;
  // E_INVALIDARG when made over null data with a positive length, else S_OK.
  HRESULT status() const { return _status; }

  // The bytes not read yet, for callers that can take them in one run; they
  // count as read afterwards.
  const unsigned char* takeRest(std::int64_t& oLength);

 private:
  const unsigned char* _begin;
  const unsigned char* _cursor;
  const unsigned char* _end;
  HRESULT _status;
};

}  // namespace KOSA5
