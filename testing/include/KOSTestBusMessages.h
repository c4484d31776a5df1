#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "KOSBBMessage.h"

// Message classes of the bus tests, made by name on the receiving side
// (compile src/KOSTestBusMessages.cpp into each program that uses them).
// Each is named by its class name.
//   KOSTestBusTextMsg: int number, string text, variable bytes.
//   KOSTestBusPairMsg: unsigned first, int second.
//   KOSTestBusAckMsg: an empty answer.
class KOSTestBusTextMsg : public KOSBBMessage, public KOSIStreamMsg {
  KOS_DECLARE_CLASS
 public:
  KOSTestBusTextMsg() { ++made; }
  int number = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;
  static inline std::atomic<int> made{0};  // objects made, to see what the bus creates

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void*, unsigned int) override;
  HRESULT SetMessageHeader() override;

 protected:
  ~KOSTestBusTextMsg() override = default;
};

class KOSTestBusPairMsg : public KOSBBMessage, public KOSIStreamMsg {
  KOS_DECLARE_CLASS
 public:
  unsigned int first = 0;
  int second = 0;

  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void*, unsigned int) override;
  HRESULT SetMessageHeader() override;

 protected:
  ~KOSTestBusPairMsg() override = default;
};

class KOSTestBusAckMsg : public KOSBBMessage, public KOSIStreamMsg {
  KOS_DECLARE_CLASS
 public:
  HRESULT StreamData(void** oBuffer, unsigned int* oLength) override;
  HRESULT UnstreamData(void* iBuffer, unsigned int iLength) override;
  HRESULT FreeStreamData(void*, unsigned int) override;
  HRESULT SetMessageHeader() override;

 protected:
  ~KOSTestBusAckMsg() override = default;
};

