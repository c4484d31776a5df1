#include <gtest/gtest.h>

#include <vector>

#include "KOSAsyncManagerTestKit.h"
#include "KOSAsyncReadyTasks.h"

// The ready list on its own: membership as the requeue of a refused start
// asks it, through appends, takes, regrouping, moves between two lists and
// clears; a pass's position surviving, or not, changes made between Next
// and Take; and an outer pass walking on in order through what nested passes
// change (as a start inside the launch loop does).

namespace {

KOSPlxSR<KOSAsyncPhysicalTaskBase> NewTask(const char* iName)
{
  return KOSPlxSR<KOSAsyncPhysicalTaskBase>(new TestPhysicalTask(iName, nullptr));
}

std::vector<KOSAsyncPhysicalTaskBase*> Walk(KOSAsyncReadyTasks& ioList)
{
  std::vector<KOSAsyncPhysicalTaskBase*> seen;
  KOSAsyncReadyTasks::Pass pass(ioList);
  while (KOSAsyncPhysicalTaskBase* task = pass.Next()) seen.push_back(task);
  return seen;
}

TEST(KOSAsyncReadyTasks, MembershipFollowsEveryEntry)
{
  KOSAsyncReadyTasks ready;
  KOSAsyncReadyTasks deferred;
  const auto a = NewTask("a");
  const auto b = NewTask("b");
  int owner = 0;

  ready.Append(a);
  ready.Append(a);  // twice: one take leaves it there
  deferred.Append(b, &owner);
  EXPECT_TRUE(ready.Contains(a.get()));
  EXPECT_FALSE(ready.Contains(b.get()));
  EXPECT_TRUE(deferred.Contains(b.get()));
  {
    KOSAsyncReadyTasks::Pass pass(ready);
    ASSERT_EQ(pass.Next(), a.get());
    EXPECT_EQ(pass.Take().get(), a.get());
  }
  EXPECT_TRUE(ready.Contains(a.get()));
  EXPECT_EQ(ready.Size(), 1u);

  // A task in both lists at once, then moved: each list answers for itself.
  deferred.Append(a);
  EXPECT_TRUE(deferred.Contains(a.get()));
  ready.AppendAll(deferred);
  EXPECT_TRUE(deferred.IsEmpty());
  EXPECT_FALSE(deferred.Contains(a.get()));
  EXPECT_FALSE(deferred.Contains(b.get()));
  EXPECT_TRUE(ready.Contains(a.get()));
  EXPECT_TRUE(ready.Contains(b.get()));
  EXPECT_EQ(Walk(ready), (std::vector<KOSAsyncPhysicalTaskBase*>{a.get(), b.get(), a.get()}));

  // Taken one by one: membership ends with the last entry of each.
  for (int left = 3; left > 0; --left) {
    KOSAsyncReadyTasks::Pass pass(ready);
    ASSERT_NE(pass.Next(), nullptr);
    pass.Take();
  }
  EXPECT_FALSE(ready.Contains(a.get()));
  EXPECT_FALSE(ready.Contains(b.get()));

  ready.Append(a);
  ready.Clear();
  EXPECT_FALSE(ready.Contains(a.get()));
  deferred.Append(a);
  EXPECT_TRUE(deferred.Contains(a.get()));
  EXPECT_FALSE(ready.Contains(a.get()));
}

TEST(KOSAsyncReadyTasks, TakeAfterAChangeFindsItsEntryAgain)
{
  KOSAsyncReadyTasks ready;
  const auto a = NewTask("a");
  const auto b = NewTask("b");
  const auto c = NewTask("c");
  int owner = 0;
  ready.Append(a);
  ready.Append(b);

  KOSAsyncReadyTasks::Pass pass(ready);
  ASSERT_EQ(pass.Next(), a.get());
  pass.JoinGroup(&owner);  // a keeps its place, now in the group
  EXPECT_EQ(pass.CurrentOwner(), &owner);
  ready.Append(c);  // a change between Next and Take
  EXPECT_EQ(pass.Take().get(), a.get());
  ASSERT_EQ(pass.Next(), b.get());
  {
    // Another pass takes b first: the first pass's take finds nothing.
    KOSAsyncReadyTasks::Pass other(ready);
    ASSERT_EQ(other.Next(), b.get());
    EXPECT_EQ(other.Take().get(), b.get());
  }
  EXPECT_EQ(pass.Take().get(), nullptr);
  EXPECT_EQ(pass.Next(), nullptr);  // c came after the pass began
  EXPECT_EQ(Walk(ready), (std::vector<KOSAsyncPhysicalTaskBase*>{c.get()}));
  EXPECT_FALSE(ready.Contains(a.get()));
  EXPECT_FALSE(ready.Contains(b.get()));
  EXPECT_TRUE(ready.Contains(c.get()));
}

TEST(KOSAsyncReadyTasks, NestedChangesKeepTheOuterWalkInOrder)
{
  KOSAsyncReadyTasks ready;
  std::vector<KOSPlxSR<KOSAsyncPhysicalTaskBase>> tasks;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    tasks.push_back(NewTask(name));
    ready.Append(tasks.back());
  }
  const auto task = [&](int i) { return tasks[i].get(); };
  int full = 0;
  int other = 0;

  KOSAsyncReadyTasks::Pass outer(ready);
  ASSERT_EQ(outer.Next(), task(0));
  outer.JoinGroup(&full);
  outer.Hold(&full);
  ASSERT_EQ(outer.Next(), task(1));
  {
    // A nested pass moves d ahead of the outer cursor into the held group,
    // takes b (the outer pass's current entry) and appends g.
    KOSAsyncReadyTasks::Pass nested(ready);
    ASSERT_EQ(nested.Next(), task(0));
    ASSERT_EQ(nested.Next(), task(1));
    EXPECT_EQ(nested.Take().get(), task(1));
    ASSERT_EQ(nested.Next(), task(2));
    ASSERT_EQ(nested.Next(), task(3));
    nested.JoinGroup(&full);
    tasks.push_back(NewTask("g"));
    ready.Append(tasks.back());
  }
  EXPECT_EQ(outer.Take().get(), nullptr);
  ASSERT_EQ(outer.Next(), task(2));  // d is held with its group
  outer.ReleaseHolds();              // a start ran
  ASSERT_EQ(outer.Next(), task(3));
  EXPECT_EQ(outer.CurrentOwner(), &full);
  EXPECT_EQ(outer.Take().get(), task(3));
  ASSERT_EQ(outer.Next(), task(4));
  {
    // The group empties and its slot goes to another owner, ahead of the
    // outer cursor; then a nested clear.
    KOSAsyncReadyTasks::Pass nested(ready);
    ASSERT_EQ(nested.Next(), task(0));
    EXPECT_EQ(nested.Take().get(), task(0));
    ASSERT_EQ(nested.Next(), task(2));
    ASSERT_EQ(nested.Next(), task(4));
    ASSERT_EQ(nested.Next(), task(5));
    nested.JoinGroup(&other);
  }
  ASSERT_EQ(outer.Next(), task(5));
  EXPECT_EQ(outer.CurrentOwner(), &other);
  ready.Clear();
  EXPECT_EQ(outer.Take().get(), nullptr);
  ready.Append(tasks[0]);
  EXPECT_EQ(outer.Next(), nullptr);  // g and the new entry came after it began
}

}  // namespace
