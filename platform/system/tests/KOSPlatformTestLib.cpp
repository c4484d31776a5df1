// A real shared library that the tests open at run time: it registers exit
// callbacks in its own list and gives a function to look up by name.
#include "KOSExitCallback.h"

#define KOS_TESTLIB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void (*gRecord)(const char*) = nullptr;

void Record(const char* iWhat)
{
  if (gRecord) gRecord(iWhat);
}

// Built when the library loads; destroyed after its exit callbacks ran.
struct Global {
  ~Global() { Record("global destroyed"); }
} gGlobal;

int Priority3(int i) { return Record("priority 3"), i; }
int FirstPriority1(int i) { return Record("first priority 1"), i; }
int SecondPriority1(int i) { return Record("second priority 1"), i; }

}  // namespace

KOS_TESTLIB_EXPORT void KOSTestLibRegisterExitCallbacks(void (*iRecord)(const char*))
{
  gRecord = iRecord;
  hlm::internal::v1::exit_callback(Priority3, 3);
  hlm::internal::v1::exit_callback(FirstPriority1, 1);
  hlm::internal::v1::exit_callback(SecondPriority1, 1);
}

KOS_TESTLIB_EXPORT int KOSTestLibAdd(int iA, int iB) { return iA + iB; }
