#pragma once

#include <cstdint>

#include "KOSA5Reader.h"
#include "KOSPlxSQList.h"

namespace KOSA5 {

// Blocks of 16,384 bytes passed from a producing thread to a reader; a block
// with count 0 ends the stream.
using CharQueue = KOSPlxSQList<char, 16384, 32, 16>;

// Reads the blocks that feeder() puts on a queue, on the consuming thread.
// It shares nothing but the (synchronized) queue with the producer and
// deletes each block once spent.
class ASyncReader : public Reader {
 public:
  explicit ASyncReader(CharQueue& iQueue) : _queue(iQueue) {}
  ~ASyncReader() override;
  ASyncReader(const ASyncReader&) = delete;
  ASyncReader& operator=(const ASyncReader&) = delete;

  // Waits for the next block when the current one is spent; -1 for ever once
  // the end block was taken.
  int input() override;

 private:
  CharQueue& _queue;
  bool _ended = false;
  CharQueue::Block* _block = nullptr;  // owned; null before the first block
  std::int32_t _pos = 0;               // next byte of _block
};

// Copies everything iReader yields into iQueue, on the producing thread: full
// blocks, then a partly filled one when bytes are left, then the empty end
// block, each put with the bound 32 (waiting while 32 blocks are queued).
void feeder(CharQueue& iQueue, Reader& iReader);

}  // namespace KOSA5
