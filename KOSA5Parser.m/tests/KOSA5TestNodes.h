#pragma once

#include <memory>
#include <string>

#include "KOSA5Reader.h"
#include "KOSA5TclScan.h"

// The brace-list tree of a text; Top() is its first top-level node, as the
// parser hands a field's content to a row.
class ScannedText {
 public:
  explicit ScannedText(const std::string& iText) : _text(iText)
  {
    KOSA5::MappedMemoryReader reader(_text.data(), static_cast<std::int64_t>(_text.size()));
    _scan.scan(reader, true);
  }
  const KOSA5::TclNode* Top() const { return _scan.getTopNode(); }

 private:
  std::string _text;
  KOSA5::TclScan _scan;
};
