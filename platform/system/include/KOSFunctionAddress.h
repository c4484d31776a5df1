#pragma once

#include <string>

// Run-time loading of optional libraries. Any thread.

// The directory of the module that holds this code (the shared library, or
// the program it is linked into), found with dladdr; "" when unknown.
const std::string& KOSOwnDirectory();

// The address of function iFunction in library iLibrary, opened with dlopen
// by absolute path as "lib<iLibrary>.so" in KOSOwnDirectory(), never
// through the loader's search path. Null when the library or the function
// is missing, and for a library name that is empty or holds "/" or ".."
// (refused before any file is touched). A library once opened stays loaded.
void* KOSGetFunctionAddress(const char* iLibrary, const char* iFunction);
