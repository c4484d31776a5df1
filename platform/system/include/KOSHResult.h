#pragma once

#include <cstdint>

// 32-bit result codes: negative means failure. Every operation of the system
// and of its stand-ins answers one of these instead of throwing.
using HRESULT = std::int32_t;

constexpr bool SUCCEEDED(HRESULT iHR) { return iHR >= 0; }
constexpr bool FAILED(HRESULT iHR) { return iHR < 0; }

constexpr HRESULT KOSMakeHR(std::uint32_t iBits) { return static_cast<HRESULT>(iBits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;  // nothing done, nothing found, facility off
inline constexpr HRESULT E_FAIL = KOSMakeHR(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = KOSMakeHR(0x8000FFFFu);
inline constexpr HRESULT E_INVALIDARG = KOSMakeHR(0x80070057u);
inline constexpr HRESULT E_ACCESSDENIED = KOSMakeHR(0x80070005u);
inline constexpr HRESULT E_NOTIMPL = KOSMakeHR(0x80004001u);
inline constexpr HRESULT E_ABORT = KOSMakeHR(0x80004004u);
inline constexpr HRESULT E_NOINTERFACE = KOSMakeHR(0x80004002u);
inline constexpr HRESULT E_OUTOFMEMORY = KOSMakeHR(0x8007000Eu);
inline constexpr HRESULT E_PENDING = KOSMakeHR(0x8000000Au);      // a message not yet answered
inline constexpr HRESULT E_NOT_FOUND = KOSMakeHR(0x80070490u);    // element not found

// The system's own codes.
inline constexpr HRESULT KOS_E_LOCKFILE_BASE = KOSMakeHR(0x80030000u);   // | last error: a cache lock file did not open
inline constexpr HRESULT KOS_E_DISK_FULL = KOSMakeHR(0x80030070u);       // no disk space for a cache entry
inline constexpr HRESULT KOS_E_ARCHIVE_FULL = KOSMakeHR(0x80044248u);    // a cache archive is full
inline constexpr HRESULT KOS_E_TASK_START_RUNNING = KOSMakeHR(0x8004A071u);  // wait asked during a start
inline constexpr HRESULT KOS_E_WRONG_KIND = KOSMakeHR(0x8004AF05u);      // a value of another kind than asked
inline constexpr HRESULT KOS_E_INDEX_OUT_OF_RANGE = KOSMakeHR(0x8004AF03u);  // JSON array index
inline constexpr HRESULT KOS_E_RSC_NOT_FOUND = KOSMakeHR(0x8FEE0002u);   // entry missing from a resource archive
inline constexpr HRESULT KOS_E_BAD_RSC_BUNDLE = KOSMakeHR(0x8FEE0003u);  // a resource bundle file that is damaged
inline constexpr HRESULT KOS_E_TIMEOUT = KOSMakeHR(0x800705B4u);         // a bounded wait ended
inline constexpr HRESULT KOS_E_POSSIBLE_DEADLOCK = KOSMakeHR(0x8007049Au);  // the thread already holds the lock
inline constexpr HRESULT KOS_E_ALREADY_EXISTS = KOSMakeHR(0x80070050u);  // the element exists already
inline constexpr HRESULT KOS_S_EMPTY_LIST = KOSMakeHR(0x00040B40u);      // an empty list accepted (success)
