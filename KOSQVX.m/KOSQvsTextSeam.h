#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Text output of the XML trace: a file, the standard error stream or memory.
// Indentation (spaces) is written at the start of every line; escaping turns
// the XML special characters into entities. Not thread-safe: the session lock
// guards every use. A stream never opened swallows what it is given.
class KOSQvsTextSeam {
 public:
  KOSQvsTextSeam() = default;
  ~KOSQvsTextSeam() { Close(); }
  KOSQvsTextSeam(const KOSQvsTextSeam&) = delete;
  KOSQvsTextSeam& operator=(const KOSQvsTextSeam&) = delete;

  // "stderr" writes to the standard error stream; anything else is a file,
  // created or truncated. False when it cannot be opened.
  bool Open(const std::string& iPath);
  void StartMemory();
  bool IsOpened() const { return _file != nullptr || _memory; }
  const std::string& ToString() const { return _text; }
  void Write(std::string_view iText);
  void SetEscape(bool iOn) { _escape = iOn; }
  void SetIndent(int iLevel) { _indent = iLevel < 0 ? 0 : iLevel; }
  int GetIndent() const { return _indent; }
  void flush();
  void Close();

 private:
  void _Raw(std::string_view iText);

  FILE* _file = nullptr;
  bool _ownsFile = false;
  bool _memory = false;
  bool _escape = false;
  bool _atLineStart = true;
  int _indent = 0;
  std::string _text;  // memory content
};
