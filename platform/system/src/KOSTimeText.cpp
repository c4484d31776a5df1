/*
 * Formats the stored seconds with KOSFormatTime, passing whether iZone is UTC.
 */
#include "KOSSysTime.h"
#include "KOSTime.h"

KOSUnicodeString KOSTime::ConvertToString(const char* iFormat, Zone iZone) const
{
  return KOSUnicodeString(KOSFormatTime(_seconds, iFormat, iZone == UTC));
}
