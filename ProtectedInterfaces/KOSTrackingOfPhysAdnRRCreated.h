#pragma once

#include <cstdint>

#include "KOSQvxExport.h"

namespace KOSAsync {
class Trace;
}

// One trace line per call recording the physical identifiers and resource
// references a query created. No separator is put between the values: the
// callers' texts carry their own spacing. Any thread may call; the caller's
// KOSAsync::Trace belongs to the calling thread.
class KOSQVX_EXPORT KOSTrackingOfPhysAdnRRCreated {
 public:
  // One information line on the caller's trace, ended with the force flag;
  // nothing is written (and no line stays open) when the trace has no sink.
  static void AsyncTraces(KOSAsync::Trace& ioTrace, const char* iText);
  // iText1, the number, iText2, then "TRUE" or "FALSE".
  static void AsyncTraces(KOSAsync::Trace& ioTrace, const char* iText1, std::uint64_t iNumber, const char* iText2,
                          bool iFlag);

  // One "JOVQ" Info node of owner "QRW" in the XML trace session, ending with
  // " - " and the UTC time with milliseconds; nothing outside a session.
  static void QvsTraces(const char* iText);
  static void QvsTraces(const char* iText, int iNumber);
  static void QvsTraces(const char* iText, std::uint64_t iNumber);
  static void QvsTraces(const char* iText1, std::uint64_t iNumber1, const char* iText2, std::uint64_t iNumber2);
  static void QvsTraces(const char* iText1, std::uint64_t iNumber, const char* iText2, bool iFlag);
};
