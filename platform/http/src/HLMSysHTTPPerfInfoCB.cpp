/*
 * Defines the defaulted destructor of the listener base out of line.
 */
#include "HLMSysHTTPPerfInfoCB.h"

HLMSysHTTPPerfInfoCB::~HLMSysHTTPPerfInfoCB() = default;
