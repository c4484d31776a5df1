/*
 * Checks the hand-over of bytes from a producer thread to a consumer through the block queue. The
 * producer runs feeder() over a memory reader; the consumer takes blocks directly or reads bytes
 * through ASyncReader. The tests cover where the input is cut, that the bytes arrive unchanged,
 * and that the queue stops growing when the consumer pauses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KOSA5ASyncReader.h"

namespace {

std::string RandomBytes(std::size_t iSize)
{
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string out(iSize, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  // A last byte of 0xFF would read as -1, the end mark, if it were widened as a signed char; the
  // reader must return 255 instead.
  if (iSize > 0) out[iSize - 1] = '\xFF';
  return out;
}

}  // namespace

TEST(KOSA5Feeder, CutsTheInputIntoBlocksAndEndsWithAnEmptyOne)
{
  struct Case {
    std::size_t size;
    std::vector<int> counts;
  };
  const Case cases[] = {
      {0, {0}},
      {16384, {16384, 0}},
      {16385, {16384, 1, 0}},
      {3 * 16384 + 2, {16384, 16384, 16384, 2, 0}},
  };
  for (const Case& c : cases) {
    const std::string input = RandomBytes(c.size);
    KOSA5::CharQueue queue;
    std::thread producer([&] {
      KOSA5::MappedMemoryReader reader(input.data(), static_cast<std::int64_t>(input.size()));
      KOSA5::feeder(queue, reader);
    });
    std::vector<int> counts;
    std::string output;
    for (;;) {
      KOSA5::CharQueue::Block* block = queue._Get(16);
      ASSERT_NE(block, nullptr);
      counts.push_back(block->count);
      output.append(block->data, static_cast<std::size_t>(block->count));
      // The end flag is taken before the block is deleted, because the consumer owns the block and
      // count goes with it.
      const bool end = block->count == 0;
      delete block;
      if (end) break;
    }
    producer.join();
    EXPECT_EQ(counts, c.counts) << c.size;
    EXPECT_EQ(output, input) << c.size;
    EXPECT_FALSE(queue.IsFilled());
  }
}

TEST(KOSA5ASyncReader, PassesEveryInputUnchanged)
{
  for (std::size_t size : {std::size_t{0}, std::size_t{16384}, std::size_t{16385}, std::size_t{5u << 20}}) {
    const std::string input = RandomBytes(size);
    KOSA5::CharQueue queue;
    std::thread producer([&] {
      KOSA5::MappedMemoryReader reader(input.data(), static_cast<std::int64_t>(input.size()));
      KOSA5::feeder(queue, reader);
    });
    KOSA5::ASyncReader reader(queue);
    std::string output;
    output.reserve(size);
    for (int c = reader.input(); c != -1; c = reader.input()) output += static_cast<char>(c);
    producer.join();
    EXPECT_EQ(output.size(), input.size());
    EXPECT_TRUE(output == input) << size;
    // The end is lasting: further reads after the last byte give -1 again instead of waiting for a
    // block.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.input(), -1);
  }
}

// A consumer that stops reading holds the producer at 32 queued blocks; it
// then reads the rest unchanged.
TEST(KOSA5ASyncReader, SlowConsumerHoldsTheProducerAtTheBound)
{
  // That is 100 full blocks and one of 5 bytes. The three rounds take 30, so enough input is left
  // to refill the queue to 32 each time.
  const std::string input = RandomBytes(100 * 16384 + 5);
  KOSA5::CharQueue queue;
  std::thread producer([&] {
    KOSA5::MappedMemoryReader reader(input.data(), static_cast<std::int64_t>(input.size()));
    KOSA5::feeder(queue, reader);
  });
  KOSA5::ASyncReader reader(queue);
  std::string output;
  int maxQueued = 0;
  for (int round = 0; round < 3; ++round) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (queue.GetCount() < 32 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(queue.GetCount(), 32);
    // The pause gives a producer that ignores the bound time to push a further block before the
    // count is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    maxQueued = std::max(maxQueued, queue.GetCount());
    // Take ten blocks' worth, then stop again.
    for (int i = 0; i < 10 * 16384; ++i) {
      const int c = reader.input();
      ASSERT_NE(c, -1);
      output += static_cast<char>(c);
    }
  }
  for (int c = reader.input(); c != -1; c = reader.input()) output += static_cast<char>(c);
  producer.join();
  EXPECT_EQ(maxQueued, 32);
  EXPECT_TRUE(output == input);
  EXPECT_EQ(reader.input(), -1);
}
