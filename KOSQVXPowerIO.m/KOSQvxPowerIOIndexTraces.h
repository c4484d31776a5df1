#pragma once

#include <string>

// One node of the XML trace (owner "QVS"), written only while it is active.
void KOSQvxPowerIOIndexXmlNote(const char* iTag, const char* iSeverity, const std::string& iText);
