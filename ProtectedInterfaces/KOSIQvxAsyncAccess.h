#pragma once

#include "KOSBaseUnknown.h"
#include "KOSBinary.h"
#include "KOSQvxExport.h"

inline constexpr KOSIID IID_KOSIQvxAsyncAccess = KOSIID::FromText("{1FB40719-22C3-4792-88E0-5059290FBCD8}");

// Access to the stream services of another library: the host asks it, by
// the class name "KOSStreamAsyncServices", for fresh connection bytes before
// it connects a helper with prefetch. Not made by this library; without it
// the stored connection bytes are used.
class KOSQVX_EXPORT KOSIQvxAsyncAccess : public KOSBaseUnknown {
 public:
  // Fills ioBuffer (given empty) with the connection bytes for iRepository.
  virtual HRESULT GetConnectionBuffer(const char* iRepository, KOSBinary& ioBuffer) = 0;
  // Told after a successful fill, once the bytes are stored.
  virtual HRESULT ConnectionBufferTaken(const char* iRepository) = 0;
};
