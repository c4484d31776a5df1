/*
 * Tests KOSPlxSQBaseList, a first-in first-out queue of node pointers, and KOSPlxSQList, its
 * counterpart for typed blocks. A node put in belongs to the queue until a get hands it out; the
 * taker then deletes it or puts it back. What remains is deleted by _DeleteAll or by the queue's
 * destructor, and gDeleted counts destroyed items to prove it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "KOSPlxSQList.h"

namespace {

std::atomic<int> gDeleted{0};

struct Item : KOSPlxSQBaseList::BaseNode {
  explicit Item(int iValue) : value(iValue) {}
  ~Item() override { ++gDeleted; }
  int value;
};

}  // namespace

TEST(KOSPlxSQBaseList, FifoNoWaitAndDeleteAll)
{
  gDeleted = 0;
  {
    KOSPlxSQBaseList queue;
    EXPECT_FALSE(queue.IsFilled());
    EXPECT_EQ(queue._GetNoWait(16), nullptr);
    // Putting a null pointer adds nothing, so a later null from a get cannot be a stored entry.
    queue._PutWait(nullptr, 32);
    EXPECT_EQ(queue.GetCount(), 0);
    for (int i = 0; i < 3; ++i) queue._PutWait(new Item(i), 32);
    EXPECT_TRUE(queue.IsFilled());
    EXPECT_EQ(queue.GetCount(), 3);

    // A copied node carries no link: putting the copy leaves the original's place alone.
    auto* first = static_cast<Item*>(queue._Get(16));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->value, 0);
    auto* copy = new Item(*first);
    delete first;
    queue._PutWait(copy, 32);

    auto* second = static_cast<Item*>(queue._GetNoWait(16));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->value, 1);
    delete second;
    EXPECT_EQ(gDeleted, 2);

    queue._DeleteAll();  // items 2 and the copy of 0
    EXPECT_EQ(gDeleted, 4);
    EXPECT_FALSE(queue.IsFilled());
    queue._PutWait(new Item(9), 32);
  }
  EXPECT_EQ(gDeleted, 5);  // the destructor deletes what is left
}

TEST(KOSPlxSQBaseList, ProducerWaitsAtItsBound)
{
  constexpr int kItems = 200;
  constexpr int kBound = 3;
  KOSPlxSQBaseList queue;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) queue._PutWait(new Item(i), kBound);
  });
  int maxSeen = 0;
  for (int i = 0; i < kItems; ++i) {
    // The pauses give the producer time to run ahead until its bound of 3 stops it.
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    maxSeen = std::max(maxSeen, queue.GetCount());
    auto* item = static_cast<Item*>(queue._Get(16));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->value, i);
    delete item;
  }
  producer.join();
  EXPECT_LE(maxSeen, kBound);
  EXPECT_GE(maxSeen, 1);
}

TEST(KOSPlxSQList, TypedBlocks)
{
  KOSPlxSQList<char, 8, 2, 16> queue;
  auto* block = new KOSPlxSQList<char, 8, 2, 16>::Block;
  block->count = 2;
  block->data[0] = 'a';
  block->data[1] = 'b';
  queue._PutWait(block);
  auto* taken = queue._Get();
  // The same pointer comes back: blocks travel through the queue without being copied.
  ASSERT_EQ(taken, block);
  EXPECT_EQ(std::string(taken->data, taken->count), "ab");
  EXPECT_EQ(nullptr, queue._GetFor(1)) << "a bounded get on an empty queue gives up";
  queue._PutWait(taken);
  // The block is already queued, so the long timeout is not used up.
  EXPECT_EQ(taken, queue._GetFor(60000));
  delete taken;
}
