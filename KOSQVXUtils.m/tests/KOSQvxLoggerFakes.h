#pragma once

// The two logger classes of the PLM services, as fakes registered by class name.
// Include it in one source of a program.

#include "KOSComponentRegistry.h"
#include "KOSIPLMNRCLogger.h"
#include "KOSMetaClass.h"

class KOSPLMxNRCLogger : public KOSIPLMNRCLogger {
  KOS_DECLARE_CLASS
};

class KOSPLMDebugNRCLogger : public KOSIPLMNRCLogger {
  KOS_DECLARE_CLASS
};

KOS_DEFINE_CLASS(KOSPLMxNRCLogger, KOSBaseUnknown, nullptr, "TestPLM")
KOS_DEFINE_CLASS(KOSPLMDebugNRCLogger, KOSBaseUnknown, nullptr, "TestPLM")

namespace {
KOSBaseUnknown* CreatePLMxLogger() { return new KOSPLMxNRCLogger; }
KOSBaseUnknown* CreateDebugLogger() { return new KOSPLMDebugNRCLogger; }
KOSRegisterInterface<KOSIPLMNRCLogger> sLoggerInterface(IID_KOSIPLMNRCLogger, "KOSIPLMNRCLogger");
KOSRegisterAdapter sPLMxAdapter("KOSPLMxNRCLogger", IID_KOSIPLMNRCLogger, &CreatePLMxLogger);
KOSRegisterAdapter sDebugAdapter("KOSPLMDebugNRCLogger", IID_KOSIPLMNRCLogger, &CreateDebugLogger);
}  // namespace
