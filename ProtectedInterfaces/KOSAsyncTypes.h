#pragma once

#include <cstdint>

// Kinds, answer kinds, platform bits and end statuses of the task platform.

// What a request does.
enum KOSAsyncRequest_Type : std::int32_t {
  KOSAsyncRequest_NoRequest = 0,
  KOSAsyncRequest_VVS = 1,
  KOSAsyncRequest_WPT = 2,
  KOSAsyncRequest_PLMQL = 3,
  KOSAsyncRequest_PDC = 4,
  KOSAsyncRequest_PDCPush = 5,
  KOSAsyncRequest_PLMQLPush = 6,
  KOSAsyncRequest_AutoComplete = 7,
  KOSAsyncRequest_ProcedureCall = 8,
  KOSAsyncRequest_HTTP = 9,
  KOSAsyncRequest_JOVQ = 10,
  KOSAsyncRequest_Generic = 11,
  KOSAsyncRequest_WebService = 12,
  KOSAsyncRequest_Background = 13,
  KOSAsyncRequest_UQT = 14,
};

// Kind of a request's answer. Every request family of the library passes
// KOSAsyncAnswer_Default; a context that no request filled holds
// KOSAsyncAnswer_Unset.
enum KOSAsyncAnswer_Type : std::int32_t {
  KOSAsyncAnswer_Unset = 0,
  KOSAsyncAnswer_Default = 2,
};

// The platform bit that a request names. 2 and 32 name no platform.
enum KOSAsyncRequestsPlatform_Type : std::int32_t {
  KOSAsyncPlatform_None = 0,
  KOSAsyncPlatform_MultiProcess = 1,
  KOSAsyncPlatform_HttpAdapter = 4,
  KOSAsyncPlatform_HttpClientsPool = 8,
  KOSAsyncPlatform_ThreadPool = 16,
};

// A task's end status.
enum KOSAsyncTaskStatus : std::int32_t {
  E_TASK_NOT_EXISTING = -7,
  E_TASK_SERVER_DISCONNECTED = -6,
  E_TASK_NOT_HANDLED = -5,
  E_TASK_SYST_ERROR = -4,
  E_TASK_FUNC_ERROR = -3,
  E_TASK_CANCEL_BY_PLATFORM = -2,
  E_TASK_NOT_COMPLETED = -1,
  S_TASK_OK = 0,
  S_E_TASK_CANCEL_BY_USER = 1,
};

// How a tasks builder treats elements given twice; the vault-transfer
// requests give the values their meaning.
enum AsyncBuilderDuplicateElements : std::int32_t {
  AsyncBuilderDuplicateElements_Default = 0,
};
