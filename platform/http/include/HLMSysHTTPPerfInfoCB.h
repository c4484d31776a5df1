#pragma once

#include <cstdint>

#include "KOSHResult.h"

// Performance callbacks of the platform HTTP client: the client calls them on
// the thread that runs the request, one request at a time per callback object.
// Every argument is an unsigned 64-bit number (a time stamp first); every
// callback returns an HRESULT that the client ignores.
class HLMSysHTTPPerfInfoCB {
 public:
  virtual ~HLMSysHTTPPerfInfoCB();

  virtual HRESULT RequestStarted(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT RequestSent(std::uint64_t iTimeStamp, std::uint64_t iSIDLWrites, std::uint64_t iWrites) = 0;
  virtual HRESULT RequestEnded(std::uint64_t iTimeStamp, std::uint64_t iSIDLReads, std::uint64_t iReads) = 0;
  virtual HRESULT WriteStarted(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT WriteEnded(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT SIDLWriteStarted(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT SIDLWriteEnded(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT ReadStarted(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT ReadEnded(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT SIDLReadStarted(std::uint64_t iTimeStamp) = 0;
  virtual HRESULT SIDLReadEnded(std::uint64_t iTimeStamp) = 0;
};
