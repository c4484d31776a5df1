/*
 * Moves a byte stream between two threads through a bounded queue of blocks: feeder() fills and
 * queues them, input() takes them out and hands back one byte at a time.
 */
#include "KOSA5ASyncReader.h"

namespace KOSA5 {

ASyncReader::~ASyncReader()
{
  delete _block;
}

int ASyncReader::input()
{
  if (_ended) return -1;
  // The cast through unsigned char returns byte 0xFF as 255, apart from the end value -1.
  if (_block && _pos < _block->count) return static_cast<unsigned char>(_block->data[_pos++]);
  delete _block;
  _block = _queue._Get(16);
  _pos = 0;
  if (_block == nullptr || _block->count <= 0) {
    _ended = true;
    delete _block;
    _block = nullptr;
    return -1;
  }
  return static_cast<unsigned char>(_block->data[_pos++]);
}

void feeder(CharQueue& iQueue, Reader& iReader)
{
  auto* block = new CharQueue::Block;
  for (int c = iReader.input(); c != -1; c = iReader.input()) {
    block->data[block->count++] = static_cast<char>(c);
    if (block->count == CharQueue::Capacity) {
      iQueue._PutWait(block, 32);
      block = new CharQueue::Block;
    }
  }
  if (block->count > 0) {
    iQueue._PutWait(block, 32);
    block = new CharQueue::Block;
  }
  iQueue._PutWait(block, 32);  // count 0: the end mark
}

}  // namespace KOSA5
