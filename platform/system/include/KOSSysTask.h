#pragma once

#include <string>
#include <vector>

// Starting and ending child programs. Any thread; a child is reaped by one
// thread only.

// Bit 0 of the flags: standard output and error go to /dev/null.
inline constexpr unsigned int KOSSysTask_Silent = 1;

// Starts iArguments[0], which must be an absolute path, with iArguments as
// its argument vector and the child environment (KOSBuildChildEnvironment)
// with iEnvironment's "NAME=value" entries put over it. Standard input is
// /dev/null; no other descriptor of this process is inherited (they are
// close-on-exec). Returns 0 with oPid when it started, else an errno value
// (EINVAL for an empty vector or a relative path).
int KOSSysSubmitTask(const std::vector<std::string>& iArguments, int& oPid, unsigned int iFlags = 0,
                     const std::vector<std::string>& iEnvironment = {});

// Waits at most iTimeoutMs (-1: without bound) for the child iPid to end,
// then reaps it: 1 reaped (oStatus, when given, holds the waitpid status),
// 0 still running after the time, -1 when iPid is no child of this process.
int KOSSysWaitTask(int iPid, int iTimeoutMs, int* oStatus = nullptr);

// Ends the child iPid: waits iGraceMs for it to end by itself, then sends
// SIGTERM and waits iGraceMs again, then SIGKILL; reaps it. Returns 1 when it
// ended by itself, 2 after SIGTERM, 3 after SIGKILL, -1 when iPid is no
// child.
int KOSSysEndTask(int iPid, int iGraceMs, int* oStatus = nullptr);
