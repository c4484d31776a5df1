// Copies every error logged through KOSPlx::LogError into the XML trace.

#include <mutex>
#include <string>

#include "KOSPlxLogError.h"
#include "KOSQvsXmlSessionState.h"
#include "KOSQvsXmlTraces.h"

namespace {

void LogErrorInXmlTraces(int, const char* iFile, int iLine, const char* iKey, const std::string& iText)
{
  if (!KOSQvsXmlTraces::IsActive()) return;
  // Any thread may log: the node is written whole under the session lock.
  std::lock_guard<std::recursive_mutex> lock(KOSQvsXmlSessionState::Get().mutex);
  KOSNuxXmlElementSR node = KOSQvsXmlTraces::GetQvsXmlTracer("KOSPlxLogError", "Error", InfoMessage(), 0, "PLX");
  {
    KOSNuxXmlElementSR info = node << KOSUnicodeString(iFile ? iFile : "");
    info << KOSUnicodeString("(") << iLine << KOSUnicodeString("): ");
  }
  if (iKey && *iKey) {
    KOSNuxXmlElementSR info = node << KOSUnicodeString(iKey);
    info << KOSUnicodeString(": ");
  }
  {
    KOSNuxXmlElementSR info = node << KOSUnicodeString(iText);
  }
  node << EndXmlMessage;
}

}  // namespace

// On while a session is open, so that outside one KOSPlx::LogError does not
// build texts for nobody. A thread that read the hook just before it is
// cleared still calls it, and finds no session.
void KOSQvsSetLogErrorHook(bool iOn)
{
  KOSPlxLogErrorInXmlTraces.store(iOn ? &LogErrorInXmlTraces : nullptr, std::memory_order_release);
}
