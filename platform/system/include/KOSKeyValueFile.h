#pragma once

#include <map>
#include <optional>
#include <string>

#include "KOSHResult.h"

// A small file of text keys and values shared by processes: one
// "key<TAB>value" line per key ("\\", tab and newline escaped). Every change
// rewrites the whole file atomically under an exclusive lock on iPath +
// ".lck", so that writers of several processes keep each other's keys and a
// writer killed mid-write leaves the old file. Any thread.
class KOSKeyValueFile {
 public:
  KOSKeyValueFile() = delete;
  // The keys and values of iPath; empty when it is missing or unreadable.
  static std::map<std::string, std::string> Read(const std::string& iPath);
  // Sets iKey to iValue, or removes it when iValue is empty (nullopt), and
  // replaces the file. S_OK; a file-layer code (nothing changed) on failure.
  static HRESULT Update(const std::string& iPath, const std::string& iKey, const std::optional<std::string>& iValue);
};
