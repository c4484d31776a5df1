#pragma once

#include <cstdint>

#include "KOSQvxExport.h"

struct KOSQVX_EXPORT KOSQvxAsyncProcessConstants {
  // The kind of a process of the helper-process platform.
  enum Appli : std::int32_t {
    Appli_None = 0,     // no kind yet (helper proxies)
    Appli_ZOLTA = 1,    // the host
    Appli_VVS = 2,      // stream-transfer helper
    Appli_PLMQL = 3,    // server-query helper
    Appli_GENERIC = 4,  // generic-task helper
  };

  // The operation state of a process proxy.
  enum State : std::int32_t {
    State_New = 0,                 // created, not started or not yet acknowledged
    State_PrefetchConnection = 1,  // helper: a connection with prefetch arrived
    State_Init = 2,                // ready and idle: may be reserved
    State_BeginTransaction = 3,    // host: order sent, its acknowledgement awaited
    State_EndTransaction = 4,
    State_Kill = 5,          // died or was killed
    State_KillNoRespawn = 6, // ended, must not be replaced
    State_Error = 7,         // died while starting
    _State_Idle = 8,
    State_WaitForOrderBegin = 9,
    _State_WaitForOrder = 10,
    State_StartTransaction = 11,  // helper: an order runs
    State_PLMQLTransaction = 12,
    State_GenericTransaction = 13,
    State_VVSTransaction = 14,
    State_WaitForAck = 15,         // host: spawned, its ready message awaited
    State_WaitForConnect = 16,     // host: connection sent, connected notice awaited
    State_HasBeenCanceled = 17,    // host: the transaction was aborted
    State_Treating = 18,           // host: the order was acknowledged
  };

  // The name traced for a state; a fixed complaint for any other value.
  static const char* StateName(int iState);
  // "VVS", "PLMQL", "GENERIC" for kinds 2 to 4, else "Unknown".
  static const char* TaskTypeWord(int iAppli);
  // States 0, 15 and 16: not yet started, acknowledged or connected.
  static bool IsInitializingState(int iState)
  {
    return iState == State_New || iState == State_WaitForAck || iState == State_WaitForConnect;
  }
};
