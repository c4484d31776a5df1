/*
 * Supplies input one byte at a time from a file or a memory block, with -1 when no more can be
 * read.
 */
#include "KOSA5Reader.h"

namespace KOSA5 {

Reader::~Reader() = default;

int FileReader::input()
{
  const int c = std::fgetc(_file);
  return c == EOF ? -1 : c;
}

MappedMemoryReader::MappedMemoryReader(const char* iData, std::int64_t iLength)
    : _begin(reinterpret_cast<const unsigned char*>(iData)), _cursor(_begin),
      _end(iData && iLength > 0 ? _begin + iLength : _begin), _status(!iData && iLength > 0 ? E_INVALIDARG : S_OK)
{
}

int MappedMemoryReader::input()
{
  // Bytes are unsigned, so 0xFF comes back as 255 and cannot be taken for the end.
  return _cursor < _end ? *_cursor++ : -1;
}

const unsigned char* MappedMemoryReader::takeRest(std::int64_t& oLength)
{
  const unsigned char* rest = _cursor;
  oLength = _end - _cursor;
  _cursor = _end;
  return rest;
}

}  // namespace KOSA5
