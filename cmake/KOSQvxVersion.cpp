/*
 * Gives the library's version as a static string under an unmangled C name.
 */
#include "KOSQvxExport.h"

extern "C" KOSQVX_EXPORT const char* KOSQvxLibraryVersion()
{
  return "0.1.0";
}
