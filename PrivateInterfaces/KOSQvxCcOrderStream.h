#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSWPlxBinaryStream.h"

class KOSQvxCcIndexOrderBase;

// The open order block of one engine: a start marker, the orders in the order
// they were written, and (at EndOrders) an end marker, in a memory stream of
// the cache's byte order. The start marker holds the block's length in bytes,
// from its first byte to the end marker's last. Used under the engine's cache
// transaction only; no lock.
class KOSQvxCcOrderStream {
 public:
  KOSQvxCcOrderStream() = default;
  KOSQvxCcOrderStream(const KOSQvxCcOrderStream&) = delete;
  KOSQvxCcOrderStream& operator=(const KOSQvxCcOrderStream&) = delete;

  // Opens a new block (dropping one still open): 0x80004005 when no memory
  // stream could be made, else the stream's state.
  HRESULT StartOrders();
  // Appends a LOCK, UNLOCK, LSID, DLID, INVALID or REMOVE order to the open
  // block and counts it: the stream's state; 0x80004005 for a null order, a
  // marker, or no open block.
  HRESULT WriteOrder(KOSQvxCcIndexOrderBase* iOrder);
  // Closes the block and moves its bytes into oStream (byte order 1); S_FALSE
  // (1) and no block when it holds no order, 0x80004005 with no open block.
  HRESULT EndOrders(KOSWPlxBinaryStream& oStream);

  bool IsOpen() const { return _stream.IsValid(); }
  std::uint32_t GetNbLock() const { return _nbLock; }
  std::uint32_t GetNbUnlock() const { return _nbUnlock; }
  std::uint32_t GetNbLsid() const { return _nbLsid; }
  std::uint32_t GetNbDlLock() const { return _nbDlLock; }
  std::uint32_t GetNbBad() const { return _nbBad; }
  std::uint32_t GetNbDel() const { return _nbDel; }

 private:
  KOSWPlxBinaryStream _stream;  // the open block, or none
  std::uint32_t _nbLock = 0, _nbUnlock = 0, _nbLsid = 0, _nbDlLock = 0, _nbBad = 0, _nbDel = 0;
};
