#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KOSHResult.h"

// What the file system of a path is: its free space for this user, whether
// it is remote (NFS, SMB/CIFS, FUSE), and access tests for the effective
// user. Tests may plant a free space or a remoteness that every later call
// reports instead. Any thread.

// The bytes available to an unprivileged user on the volume of iPath
// (statvfs): S_OK; a file-layer code when it cannot be asked.
HRESULT KOSGetFreeDiskSpace(const std::string& iPath, std::uint64_t& oBytes);
// Whether iPath lies on a network or user-space file system (statfs type).
HRESULT KOSIsRemoteFileSystem(const std::string& iPath, bool& oRemote);
// 0 when the effective user passes the test iMode (R_OK, W_OK, X_OK bits)
// on iPath (faccessat with AT_EACCESS), -1 otherwise.
int KOSEffectiveAccess(const std::string& iPath, int iMode);

// Replaces what the two first calls report (nullopt: the real answer again).
// A planted free space of UINT64_MAX stands for "cannot be asked".
void KOSPlantDiskInfoForTests(std::optional<std::uint64_t> iFreeBytes, std::optional<bool> iRemote);
