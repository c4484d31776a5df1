#pragma once

// Checks of invariants that only a programming error can break. A failed
// fatal check writes 'Fatal check failed: "<condition>" at <file>(<line>)'
// to the standard error stream and the abend log, then aborts (SIGABRT): no
// exit callback and no destructor runs. A check-failure report writes the
// same line and returns, so the caller goes on. Any thread.

[[noreturn]] void KOSFatalCheckFailed(const char* iCondition, const char* iFile, int iLine);
// Always returns false, so it can close a condition.
bool KOSCheckFailureReport(const char* iCondition, const char* iFile, int iLine);

// A function that a failing fatal check runs once, after its report and
// before the abort (a buffered trace writes out what it holds). One hook per
// process; null removes it. Any thread.
using KOSFatalCheckHook = void (*)();
void KOSSetFatalCheckHook(KOSFatalCheckHook iHook);

// Ends the process when iCondition is false.
#define KOS_FATAL_CHECK(iCondition) \
  ((iCondition) ? static_cast<void>(0) : KOSFatalCheckFailed(#iCondition, __FILE__, __LINE__))
// Ends the process when iPointer is null; the line reads "NULL != <pointer>".
#define KOS_NULL_CHECK(iPointer) \
  ((iPointer) != nullptr ? static_cast<void>(0) : KOSFatalCheckFailed("NULL != " #iPointer, __FILE__, __LINE__))
// Reports a false iCondition and goes on; the expression is iCondition's truth.
#define KOS_CHECK_REPORT(iCondition) \
  ((iCondition) ? true : KOSCheckFailureReport(#iCondition, __FILE__, __LINE__))
