#pragma once

#include "KOSBaseUnknown.h"

inline constexpr KOSIID IID_KOSIStreamMsg = KOSIID::FromText("{6B0E9D42-3A7F-4C18-8D5B-E41F02A6C9B3}");

// Implemented by every message class: how it turns into bytes and back.
class KOSIStreamMsg : public virtual KOSBaseUnknown {
 public:
  // The message's bytes; the buffer belongs to the message until
  // FreeStreamData.
  virtual HRESULT StreamData(void** oBuffer, unsigned int* oLength) = 0;
  // Restores the message from iBuffer (iLength bytes, outside input).
  virtual HRESULT UnstreamData(void* iBuffer, unsigned int iLength) = 0;
  virtual HRESULT FreeStreamData(void* iBuffer, unsigned int iLength) = 0;
  // Sets the class name and request mark that the bus sends it with.
  virtual HRESULT SetMessageHeader() = 0;
};
