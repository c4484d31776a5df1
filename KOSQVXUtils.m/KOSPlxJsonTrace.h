#pragma once

#include <string_view>

#include "KOSNuxTraceMessage.h"
#include "KOSNuxXmlElement.h"
#include "KOSQvsXmlTraces.h"
#include "KOSUnicodeString.h"

// Trace nodes of the JSON containers: one "Message" node, owner "QRW", while
// the XML trace is active.
namespace KOSPlxJsonTrace {

// Opens the node; stream the texts into it and end it with EndXmlMessage.
inline KOSNuxXmlElementSR Node(const char* iTag, const char* iSeverity)
{
  return KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString(iTag), KOSUnicodeString(iSeverity), InfoMessage(), 0,
                                          KOSUnicodeString("QRW"));
}

inline bool Active() { return KOSQvsXmlTraces::IsActive() != 0; }

}  // namespace KOSPlxJsonTrace
