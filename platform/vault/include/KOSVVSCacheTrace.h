#pragma once

#include <string>

#include "KOSHResult.h"

// The vault library's cache abend trace: one record of the abend log per call, holding the
// message, a result marker and the directory the message is about.
// Safe from any thread.
void NewCacheTraceInAbendFile(const std::string& iMessage, HRESULT iResult, const std::string& iDirectory);
