#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "KOSAsyncTaskTable.h"

// The id table of the tasks manager: every look-up agrees with a plain map
// through inserts, replacements and removals that grow it, wrap its probes
// around the end and shrink it again; and each entry holds exactly one
// reference, released only once the table is consistent.

namespace {

struct Counted {
  void AddRef() { ++refs; }
  void Release()
  {
    if (--refs == 0 && onLast) onLast(*this);
  }
  int refs = 0;
  int value = 0;
  KOSUuid id = KOSUuid::Null();
  void (*onLast)(Counted&) = nullptr;
};

TEST(KOSAsyncTaskTable, AgreesWithAMapThroughGrowthAndShrinking)
{
  std::mt19937_64 random(7);
  std::vector<KOSUuid> ids(600);
  for (KOSUuid& id : ids) id = KOSUuid::NewRandom();
  ids[0] = KOSUuid::Null();  // a null id is a key like another
  std::vector<Counted> objects(ids.size());
  KOSAsyncTaskTable<Counted> table;
  std::unordered_map<KOSUuid, Counted*> model;

  const auto check = [&] {
    ASSERT_EQ(table.Size(), model.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto found = model.find(ids[i]);
      ASSERT_EQ(table.Find(ids[i]), found == model.end() ? nullptr : found->second) << i;
    }
    for (const Counted& object : objects) ASSERT_LE(object.refs, 1);
  };
  // Phases: fill most ids, churn, then empty down to a few and refill.
  for (int phase = 0; phase < 4; ++phase) {
    const int putOdds = phase == 2 ? 15 : 60;
    for (int step = 0; step < 6000; ++step) {
      const std::size_t i = random() % ids.size();
      if (static_cast<int>(random() % 100) < putOdds) {
        table.Put(ids[i], &objects[i]);
        model[ids[i]] = &objects[i];
      } else {
        const bool had = model.erase(ids[i]) != 0;
        const KOSPlxSR<Counted> taken = table.Take(ids[i]);
        ASSERT_EQ(taken.get(), had ? &objects[i] : nullptr);
      }
      if (step % 500 == 0) check();
    }
    check();
  }
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(objects[i].refs, model.count(ids[i]) ? 1 : 0);
  std::vector<KOSUuid> listed = table.Ids();
  EXPECT_EQ(listed.size(), model.size());
  for (const KOSUuid& id : listed) EXPECT_EQ(model.count(id), 1u);
  table.Clear();
  EXPECT_TRUE(table.IsEmpty());
  for (const Counted& object : objects) EXPECT_EQ(object.refs, 0);
}

// The table a releasing object looks itself up in.
KOSAsyncTaskTable<Counted>* g_table = nullptr;
int g_foundAtRelease = 0;

TEST(KOSAsyncTaskTable, ReferencesAndReleaseAfterTheChange)
{
  KOSAsyncTaskTable<Counted> table;
  g_table = &table;
  g_foundAtRelease = 0;
  Counted a, b, c;
  a.id = b.id = KOSUuid::NewRandom();
  c.id = KOSUuid::NewRandom();
  for (Counted* object : {&a, &b, &c})
    object->onLast = [](Counted& iObject) {
      if (g_table->Find(iObject.id) == &iObject) ++g_foundAtRelease;
      // An end that registers again is seen by the table at once.
      if (iObject.value == 1) g_table->Put(KOSUuid::NewRandom(), &iObject), iObject.value = 2;
    };
  table.Put(a.id, &a);
  EXPECT_EQ(a.refs, 1);
  table.Put(b.id, &b);  // replaces a under the same id
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(table.Find(a.id), &b);
  table.Put(c.id, &c);
  EXPECT_TRUE(table.Erase(c.id));
  EXPECT_FALSE(table.Erase(c.id));
  EXPECT_EQ(c.refs, 0);
  {
    const KOSPlxSR<Counted> taken = table.Take(b.id);
    EXPECT_EQ(b.refs, 1);  // the caller's now
    EXPECT_EQ(table.Find(b.id), nullptr);
  }
  EXPECT_EQ(b.refs, 0);
  b.value = 1;
  table.Put(b.id, &b);
  table.Clear();
  EXPECT_EQ(g_foundAtRelease, 0);
  EXPECT_EQ(table.Size(), 1u);  // b put itself back from its release
  EXPECT_EQ(b.refs, 1);
  table.Clear();
  EXPECT_EQ(b.refs, 0);
  g_table = nullptr;
}

}  // namespace

// What a table made with a mark sets on the objects it holds.
struct Marked : Counted {
  void MarkTable(std::uint8_t iMark, bool iIn) { marks = static_cast<std::uint8_t>(iIn ? marks | iMark : marks & ~iMark); }
  bool IsInTable(std::uint8_t iMark) const { return (marks & iMark) != 0; }
  std::uint8_t marks = 0;
};

// The marks tell, without a look-up, whether each table holds an object
// under its id: through puts, replacements by another object of the same
// id, removals, growth, shrinking and Clear; a table without a mark sets none.
TEST(KOSAsyncTaskTable, MarksTellWhichTablesHoldAnObject)
{
  std::mt19937_64 random(11);
  std::vector<KOSUuid> ids(200);
  for (KOSUuid& id : ids) id = KOSUuid::NewRandom();
  // Two objects per id, so that a put may replace one by the other.
  std::vector<Marked> objects(2 * ids.size());
  for (std::size_t i = 0; i < objects.size(); ++i) objects[i].id = ids[i % ids.size()];
  KOSAsyncTaskTable<Marked> first(1), second(2), unmarked;
  KOSAsyncTaskTable<Marked>* tables[] = {&first, &second, &unmarked};

  const auto check = [&] {
    for (const Marked& object : objects) {
      ASSERT_EQ(object.IsInTable(1), first.Find(object.id) == &object);
      ASSERT_EQ(object.IsInTable(2), second.Find(object.id) == &object);
      ASSERT_EQ(object.marks & ~3, 0);
    }
  };
  for (int step = 0; step < 8000; ++step) {
    Marked& object = objects[random() % objects.size()];
    KOSAsyncTaskTable<Marked>& table = *tables[random() % 3];
    // Mostly puts first, then mostly removals, so the tables shrink again.
    if (static_cast<int>(random() % 100) < (step < 4000 ? 70 : 20))
      table.Put(object.id, &object);
    else
      table.Erase(object.id);
    if (step % 400 == 0) check();
  }
  check();
  first.Clear();
  second.Clear();
  unmarked.Clear();
  for (const Marked& object : objects) {
    EXPECT_EQ(object.marks, 0);
    EXPECT_EQ(object.refs, 0);
  }
}
