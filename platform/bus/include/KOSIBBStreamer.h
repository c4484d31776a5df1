#pragma once

#include "KOSBaseUnknown.h"

inline constexpr KOSIID IID_KOSIBBStreamer = KOSIID::FromText("{8D3F0B6E-51A2-4C7D-9E04-2B6A7C19E5F3}");

// The typed streamer of one message object: items written in one order are
// read back in the same order with the same types. Every read is checked
// against the bytes left; after a failed read every later read and the end
// fail. One thread at a time (the message's user).
class KOSIBBStreamer : public virtual KOSBaseUnknown {
 public:
  // Writing side. BeginStream drops anything written before.
  virtual HRESULT BeginStream() = 0;
  virtual HRESULT StreamInt(int iValue) = 0;
  virtual HRESULT StreamUnsignedInt(unsigned int iValue) = 0;
  // A null text is written as the empty one.
  virtual HRESULT StreamString(const char* iText) = 0;
  // The reader gives the same length back to UnstreamFixedByteArray.
  virtual HRESULT StreamFixedByteArray(const void* iBytes, unsigned int iLength) = 0;
  // The reader learns the length first (UnstreamVariableArrayLength).
  virtual HRESULT StreamVariableByteArray(const void* iBytes, unsigned int iLength) = 0;
  // The written buffer and its length; the buffer belongs to the streamer
  // and stays valid until FreeStreamedData or the next BeginStream.
  virtual HRESULT EndStream(void** oBuffer, unsigned int* oLength) = 0;
  virtual HRESULT FreeStreamedData() = 0;

  // Reading side over iBuffer (not copied: it must outlive the reads).
  virtual HRESULT BeginUnstream(const void* iBuffer, unsigned int iLength) = 0;
  virtual HRESULT UnstreamInt(int* oValue) = 0;
  virtual HRESULT UnstreamUnsignedInt(unsigned int* oValue) = 0;
  // The buffer size the next string needs, its terminating zero included (so
  // never 0); the item stays to be read by UnstreamString.
  virtual HRESULT UnstreamNeededStringLength(unsigned int* oSize) = 0;
  // Copies the next string, zero included, into oBuffer, which holds the
  // size that UnstreamNeededStringLength has just given (E_UNEXPECTED when it
  // was not asked right before).
  virtual HRESULT UnstreamString(char* oBuffer) = 0;
  // The length of the next variable byte array, whose bytes
  // UnstreamFixedByteArray then reads with that length.
  virtual HRESULT UnstreamVariableArrayLength(unsigned int* oLength) = 0;
  virtual HRESULT UnstreamFixedByteArray(void* oBuffer, unsigned int iLength) = 0;
  // The bytes not read yet, so that a reader can check a length from the
  // bytes before it allocates for it (0 after a failed read).
  virtual HRESULT UnstreamLeft(unsigned int* oLeft) = 0;
  // S_OK when every read succeeded and the whole buffer was read; E_FAIL
  // otherwise.
  virtual HRESULT EndUnstream() = 0;
};
