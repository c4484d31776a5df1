#pragma once

#include "KOSBaseUnknown.h"

inline constexpr KOSIID IID_KOSICommMsg = KOSIID::FromText("{1F6C2A94-8E3B-4D05-B7A1-6C09D4E2F817}");

// Message type bit of a request, which expects an answer (Answers).
inline constexpr unsigned int KOSBB_RequestType = 8;

// What the bus knows of a message object: its class name (the name the
// receiving process makes it by), its type and, once received, its sender.
// The message interfaces derive virtually from KOSBaseUnknown, so that one
// message object can implement several of them with one count.
class KOSICommMsg : public virtual KOSBaseUnknown {
 public:
  // The class name, owned by the message ("" when none was set).
  virtual const char* GetMessageClass() const = 0;
  virtual HRESULT SetMessageClass(const char* iName) = 0;
  virtual unsigned int GetMessageType() const = 0;
  virtual HRESULT SetMessageType(unsigned int iType) = 0;
  // Sends iAnswer back to the sender of this received request, on the
  // connection it came by. E_UNEXPECTED when this is no received request;
  // a bus code when the sending fails. Any thread.
  virtual HRESULT Answers(KOSICommMsg* iAnswer) = 0;
  // The kernel-verified process id of a received message's sender, -1 for a
  // message that was not received.
  virtual int GetSenderPid() const = 0;
  // The application id a received message was sent to ("" otherwise).
  virtual const char* GetDestination() const = 0;
};
