#pragma once

#include "KOSICommunicatorLoop.h"

class KOSICommMsg;
class KOSIMessageReceiver;

inline constexpr KOSIID IID_KOSICommunicator = KOSIID::FromText("{A9E4C7B1-0D36-4E52-9F8A-71B3E5D20C64}");

// Application ids the bus itself answers to.
inline constexpr const char* KOSBB_BackboneBus = "KOSG7_Backbone_Bus";        // service messages
inline constexpr const char* KOSBB_AllApplications = "KOSG7_AllApplications";  // bus events
inline constexpr const char* KOSBB_ClientDeathEvent = "KOSBB_ClientDeath";

// A process's connection to one bus. Every communicator of a process on one
// bus shares its declarations, receivers and arrived messages: a loop wait on
// any of them delivers them all. Messages are only delivered inside loop
// waits (KOSICommunicatorLoop), on the waiting thread. Any thread.
class KOSICommunicator : public KOSICommunicatorLoop {
 public:
  // Makes this process the owner of iAppId on the bus. S_OK (also when this
  // process holds it already); KOSBB_E_DECLARED when a living process holds
  // it; E_INVALIDARG for an id that is not one plain name; a system code.
  virtual HRESULT Declare(const char* iAppId) = 0;
  // Accepts an event name this process manages (the client-death event).
  virtual HRESULT DeclareEventManaged(const char* iEventName) = 0;
  // Delivers the messages of class iClassName sent to iAppId to iReceiver
  // (which the bus holds a reference to until it is removed).
  virtual HRESULT AssociateHandler(const char* iAppId, const char* iClassName, KOSIMessageReceiver* iReceiver) = 0;
  // Removes every association of iReceiver / the one given. S_OK; S_FALSE
  // when there was none.
  virtual HRESULT RemoveHandler(KOSIMessageReceiver* iReceiver) = 0;
  virtual HRESULT RemoveHandler(const char* iAppId, const char* iClassName, KOSIMessageReceiver* iReceiver) = 0;
  // Streams iMessage (which answers KOSIStreamMsg) and sends it to iAppId.
  // S_OK once written; KOSBB_E_NO_PEER at once when nobody declared iAppId;
  // a bus code when the connection fails. A request (type bit
  // KOSBB_RequestType) may then be waited for with GetRequestAnswer.
  virtual HRESULT Send(const char* iAppId, KOSICommMsg* iMessage) = 0;
  // Send, only to process iPeerPid: KOSBB_E_WRONG_PEER, with nothing
  // written, when the process that declared iAppId is another one (its pid
  // as the kernel told it when the connection was made).
  virtual HRESULT SendToPeer(const char* iAppId, int iPeerPid, KOSICommMsg* iMessage) = 0;
  // Waits at most iTimeoutMs for the answer to iRequest, sent before by this
  // process's bus, and gives it with one reference. Other messages that
  // arrive meanwhile stay queued for the next loop wait. KOSBB_E_TIMEOUT;
  // KOSBB_E_DISCONNECTED when the connection closed first; E_UNEXPECTED for
  // a message that was not sent as a request; E_FAIL when the answer's class
  // cannot be made or read.
  virtual HRESULT GetRequestAnswer(KOSICommMsg* iRequest, KOSICommMsg** oAnswer, unsigned int iTimeoutMs) = 0;
};
