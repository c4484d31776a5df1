#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "KOSBBStreamCodec.h"
#include "KOSICommMsg.h"
#include "KOSIBBStreamer.h"
#include "KOSIStreamMsg.h"
#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"

namespace KOSBus {
class Connection;
class Endpoint;
}  // namespace KOSBus

// Base of every bus message object: its class name and type (KOSICommMsg)
// and its typed streamer (KOSIBBStreamer, answered by a part of the message
// that counts with it). A message class also derives from KOSIStreamMsg
// (and its own interfaces), which QueryInterface then answers.
// A message is used by one thread at a time.
class KOSBBMessage : public KOSICommMsg {
  KOS_DECLARE_CLASS
 public:
  KOSBBMessage();
  KOSBBMessage(const KOSBBMessage& iOther);
  KOSBBMessage& operator=(const KOSBBMessage& iOther);

  // KOSICommMsg, KOSIBBStreamer, KOSIStreamMsg (when the class derives
  // from it) and the base's.
  HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;

  const char* GetMessageClass() const override { return _class.c_str(); }
  HRESULT SetMessageClass(const char* iName) override;
  unsigned int GetMessageType() const override { return _type; }
  HRESULT SetMessageType(unsigned int iType) override;
  HRESULT Answers(KOSICommMsg* iAnswer) override;
  int GetSenderPid() const override { return _senderPid; }
  const char* GetDestination() const override { return _destination.c_str(); }

 protected:
  ~KOSBBMessage() override;

 private:
  friend class KOSBus::Endpoint;

  class StreamerPart : public KOSIBBStreamer {
   public:
    explicit StreamerPart(KOSBBMessage& iOwner) : _owner(iOwner) {}
    HRESULT QueryInterface(const KOSIID& iIID, void** oInterface) override;
    std::uint32_t AddRef() override { return _owner.AddRef(); }
    std::uint32_t Release() override { return _owner.Release(); }
    HRESULT BeginStream() override;
    HRESULT StreamInt(int iValue) override;
    HRESULT StreamUnsignedInt(unsigned int iValue) override;
    HRESULT StreamString(const char* iText) override;
    HRESULT StreamFixedByteArray(const void* iBytes, unsigned int iLength) override;
    HRESULT StreamVariableByteArray(const void* iBytes, unsigned int iLength) override;
    HRESULT EndStream(void** oBuffer, unsigned int* oLength) override;
    HRESULT FreeStreamedData() override;
    HRESULT BeginUnstream(const void* iBuffer, unsigned int iLength) override;
    HRESULT UnstreamInt(int* oValue) override;
    HRESULT UnstreamUnsignedInt(unsigned int* oValue) override;
    HRESULT UnstreamNeededStringLength(unsigned int* oSize) override;
    HRESULT UnstreamString(char* oBuffer) override;
    HRESULT UnstreamVariableArrayLength(unsigned int* oLength) override;
    HRESULT UnstreamFixedByteArray(void* oBuffer, unsigned int iLength) override;
    HRESULT UnstreamLeft(unsigned int* oLeft) override;
    HRESULT EndUnstream() override;

   private:
    KOSBBMessage& _owner;
    KOSBBStreamCodec _codec;
  };

  std::string _class;
  unsigned int _type = 0;
  StreamerPart _streamer{*this};
  // Set by the bus: on a received message, who sent it and how to answer;
  // on a sent request, where its answer arrives.
  int _senderPid = -1;
  std::string _destination;
  std::uint64_t _requestId = 0;
  std::weak_ptr<KOSBus::Connection> _replyTo;  // received request
  std::weak_ptr<KOSBus::Endpoint> _sentBy;     // sent request
};
