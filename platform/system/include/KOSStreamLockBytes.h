#pragma once

#include "KOSHResult.h"
#include "KOSILockBytes2.h"

class KOSStream;

// A lock-bytes object over a stream of a structured storage: ReadAt and
// WriteAt move the stream's position and read or write there, SetSize and
// Stat are the stream's, Flush is the stream's commit (the bytes reach the
// file with the root's commit). Open with read access refuses writes. The
// stream is borrowed: it must outlive the object, and the caller closes it.
// Byte-range locks are not supported (E_NOTIMPL). One thread at a time, as
// the stream's tree.
HRESULT KOSCreateStreamILockBytes2(KOSStream* iStream, KOSILockBytes2** oLockBytes);
