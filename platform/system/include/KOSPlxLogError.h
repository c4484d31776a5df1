#pragma once

#include <atomic>
#include <concepts>
#include <string>

// The collections library's error log. A record holds a severity, the
// source file and line, a message key and a text that is built only when the
// record is written. It goes to the error log (kind "PLX": "<severity>
// <file>(<line>) <key>: <text>") and to the hook below. Any thread; the hook
// is called on the logging thread, before LogError returns.

namespace KOSPlx {

// The hook's arguments: severity, source file, line, message key, text (UTF-8).
using LogErrorHook = void (*)(int iSeverity, const char* iFile, int iLine, const char* iKey, const std::string& iText);

// Whether a record would be written anywhere (the error log can be written
// or a hook is installed); when false the text is not built.
bool LogErrorIsWritten();
// Writes one record with a ready text.
void LogErrorText(int iSeverity, const char* iFile, int iLine, const char* iKey, const std::string& iText);

inline void LogError(int iSeverity, const char* iFile, int iLine, const char* iKey, const char* iText)
{
  if (LogErrorIsWritten()) LogErrorText(iSeverity, iFile, iLine, iKey, iText ? iText : "");
}

// iBuildText () -> something a std::string is made from; called at most once.
template <class Builder>
  requires std::invocable<Builder&>
void LogError(int iSeverity, const char* iFile, int iLine, const char* iKey, Builder&& iBuildText)
{
  if (LogErrorIsWritten()) LogErrorText(iSeverity, iFile, iLine, iKey, std::string(iBuildText()));
}

}  // namespace KOSPlx

// Installed at load by the library that copies logged errors into its trace;
// null when none. Set and read atomically from any thread.
extern constinit std::atomic<KOSPlx::LogErrorHook> KOSPlxLogErrorInXmlTraces;
