#pragma once

#include "KOSUnicodeString.h"

// Reads a text piece by piece from its start, each piece ending at a
// separator character that the caller names per call. Two separators in a
// row give an empty piece; a separator at the very end gives none. An
// instance is used by one thread at a time.
class KOSToken {
 public:
  explicit KOSToken(KOSUnicodeString iText) : _text(std::move(iText)) {}

  // The text from the current position up to the first unit that is one of
  // iSeparators (or to the end); the position then moves past that separator.
  // Empty, with nothing changed, once no text remains.
  KOSUnicodeString GetNextToken(const KOSUnicodeString& iSeparators);
  // Whether text remains after the current position.
  bool HasMoreTokens() const { return _position < _text.GetLengthInChar(); }
  // Units read so far, separators included.
  int GetPosition() const { return _position; }
  // Back to the start of the text.
  void Reset() { _position = 0; }

 private:
  KOSUnicodeString _text;
  int _position = 0;  // first unit not read yet
};
