#pragma once

#include <atomic>
#include <string>

// The collections library's text error stream: one line per call,
// "<letter> <source>: <text>" on the standard error, and to the hook below
// when one is installed. Any thread; a line is written in one piece.
namespace KOSPlx {
using ErrorStreamHook = void (*)(char iLetter, const char* iSource, const std::string& iText);
void WriteErrorStream(char iLetter, const char* iSource, const std::string& iText);
}  // namespace KOSPlx

// Null when none; set and read atomically.
extern constinit std::atomic<KOSPlx::ErrorStreamHook> KOSPlxErrorStreamHook;
