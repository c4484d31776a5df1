/*
 * Writes short progress messages to two outputs: an asynchronous trace handed in by the caller,
 * and the XML trace session when one is active. The XML overloads share one path: Open() yields a
 * node, the pieces are streamed into it in argument order, and Close() stamps the time and ends
 * the message. Outside a session the node is null and the call does nothing.
 */
#include "KOSTrackingOfPhysAdnRRCreated.h"

#include "KOSAsyncTrace.h"
#include "KOSNuxTraceMessage.h"
#include "KOSPLMTimeHelper.h"
#include "KOSQvsXmlTraces.h"

namespace {

const char* Word(bool iFlag) { return iFlag ? "TRUE" : "FALSE"; }

// A null text becomes an empty string here, whereas the asynchronous overloads stream their
// pointer as it is.
KOSUnicodeString Text(const char* iText) { return iText ? KOSUnicodeString(iText) : KOSUnicodeString(); }

// An open node, or null outside a session.
KOSNuxXmlElementSR Open()
{
  if (!KOSQvsXmlTraces::IsActive()) return KOSNuxXmlElementSR();
  return KOSQvsXmlTraces::GetQvsXmlTracer("JOVQ", "Info", InfoMessage(), 0, "QRW");
}

void Close(const KOSNuxXmlElementSR& iNode)
{
  iNode << KOSUnicodeString(" - ") << KOSPLMTimeHelper::BuildUTCTimeWithMillisecond() << EndXmlMessage;
}

}  // namespace

void KOSTrackingOfPhysAdnRRCreated::AsyncTraces(KOSAsync::Trace& ioTrace, const char* iText)
{
  ioTrace.StartNewTrace(KOSAsync::TraceInfo) << iText << KOSAsync::EoT(1);
}

void KOSTrackingOfPhysAdnRRCreated::AsyncTraces(KOSAsync::Trace& ioTrace, const char* iText1, std::uint64_t iNumber,
                                                const char* iText2, bool iFlag)
{
  // The cast settles which integer type is streamed, since std::uint64_t is unsigned long on some
  // platforms and unsigned long long on others.
  ioTrace.StartNewTrace(KOSAsync::TraceInfo) << iText1 << static_cast<unsigned long long>(iNumber) << iText2
                                             << Word(iFlag) << KOSAsync::EoT(1);
}

void KOSTrackingOfPhysAdnRRCreated::QvsTraces(const char* iText)
{
  // The node is tested before the pieces are built, so an inactive session costs no string
  // conversion.
  if (KOSNuxXmlElementSR node = Open()) Close(node << Text(iText));
}

void KOSTrackingOfPhysAdnRRCreated::QvsTraces(const char* iText, int iNumber)
{
  if (KOSNuxXmlElementSR node = Open()) Close(node << Text(iText) << iNumber);
}

void KOSTrackingOfPhysAdnRRCreated::QvsTraces(const char* iText, std::uint64_t iNumber)
{
  if (KOSNuxXmlElementSR node = Open()) Close(node << Text(iText) << iNumber);
}

void KOSTrackingOfPhysAdnRRCreated::QvsTraces(const char* iText1, std::uint64_t iNumber1, const char* iText2,
                                              std::uint64_t iNumber2)
{
  if (KOSNuxXmlElementSR node = Open()) Close(node << Text(iText1) << iNumber1 << Text(iText2) << iNumber2);
}

void KOSTrackingOfPhysAdnRRCreated::QvsTraces(const char* iText1, std::uint64_t iNumber, const char* iText2,
                                              bool iFlag)
{
  if (KOSNuxXmlElementSR node = Open()) Close(node << Text(iText1) << iNumber << Text(iText2) << KOSUnicodeString(Word(iFlag)));
}
