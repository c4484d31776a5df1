#pragma once

#include <string>

// The collections library's one text form of doubles: the shortest text that
// reads back to the same value, ".0" added to a whole number, "nan", "inf"
// and "-inf" (the form of the text streams). Any thread.
std::string KOSPlxFtoA(double iValue);
// Reads a whole text of that form (any std::from_chars text of a double):
// 1 with oValue set, 0 with oValue unchanged for a null, empty or partly
// numeric text.
int KOSPlxAtoF(const char* iText, double& oValue);
