#pragma once

#include "KOSIPLMNRCLogger.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Creates the NRC logger component of a repository. Any thread: the PLM
// connection tools are looked up under a lock, once they are found.
class KOSQVX_EXPORT KOSIPLMNRCLoggerFactory {
 public:
  KOSIPLMNRCLoggerFactory() = delete;

  // "PLM1" gives a "KOSPLMxNRCLogger", "TST" a "KOSPLMDebugNRCLogger"; another
  // name asks the PLM connection tools which of the two the connection uses.
  // The logger carries one reference for the caller; null when the tools are
  // missing (reported, and looked up again at the next call), answer neither
  // or the creation fails (reported).
  static KOSIPLMNRCLogger* Create(const KOSUnicodeString& iRepository);
};
