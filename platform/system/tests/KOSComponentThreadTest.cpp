/*
 * Races several threads over component reference counts, weak references and data extensions, and
 * reads counters to check that an object or extension is made once and destroyed once. The note
 * class below is registered by namespace-scope objects as an extension of KOSError, so the last
 * test can reach it by querying an error. Where the overlap of the first calls matters, the
 * threads spin on a flag until the main thread sets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSError.h"
#include "KOSTestComponents.h"

namespace {

inline constexpr KOSIID IID_KOSITestNote = KOSIID::FromText("{0A1B2C3D-0000-4000-8000-000000000010}");
class KOSITestNote : public KOSBaseUnknown {
 public:
  virtual int Value() const = 0;
};
using KOSITestNote_var = KOSVar<KOSITestNote, IID_KOSITestNote>;

// The made count only grows, so a test compares it with a value taken beforehand. The live count
// falls again in the destructor and shows whether an extension outlived its error.
std::atomic<int> sNotesMade{0};
std::atomic<int> sNotesLive{0};

// A data extension of every KOSError.
class KOSTestNote : public KOSITestNote {
  KOS_DECLARE_CLASS
 public:
  KOSTestNote()
  {
    ++sNotesMade;
    ++sNotesLive;
  }
  int Value() const override { return 11; }

 protected:
  ~KOSTestNote() override { --sNotesLive; }
};
KOS_DEFINE_CLASS(KOSTestNote, KOSBaseUnknown, nullptr, nullptr)

KOSRegisterInterface<KOSITestNote> sNoteInterface(IID_KOSITestNote, "KOSITestNote");
KOSRegisterDataExtension sNoteExtension("KOSTestNote", "KOSError", IID_KOSITestNote,
                                        [] { return static_cast<KOSBaseUnknown*>(new KOSTestNote); });

TEST(KOSBaseUnknownThreads, ConcurrentAddRefReleaseDestroysOnce)
{
  const int destroyedBefore = KOSTestCounters::dogsDestroyed;
  KOSTestDog* dog = new KOSTestDog;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Taken here and not inside the thread, because the main thread may drop its own reference
    // before a new thread has run at all.
    dog->AddRef();  // each thread's own reference, released when it is done
    threads.emplace_back([dog] {
      for (int i = 0; i < 100000; ++i) {
        dog->AddRef();
        dog->Release();
      }
      dog->Release();
    });
  }
  // Gives up the reference the object was created with. From here on whichever thread releases
  // last destroys the dog.
  dog->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore + 1);
}

TEST(KOSBaseUnknownThreads, WeakUpgradeRacingTheLastRelease)
{
  for (int round = 0; round < 2000; ++round) {
    KOSTestDog* dog = new KOSTestDog;
    KOSBaseUnknown_WR weak(dog);
    std::atomic<bool> go{false};
    std::thread upgrader([&] {
      while (!go.load()) {
      }
      for (;;) {
        // A successful upgrade carries a reference of its own, so the final release may fall on
        // either thread. The loop ends only once the weak reference yields null.
        KOSBaseUnknown* got = weak.GetComponent();
        if (!got) break;
        // A component handed out is alive: use it, then give it back.
        EXPECT_EQ(static_cast<KOSTestDog*>(got)->Legs(), 4);
        got->Release();
      }
    });
    go = true;
    dog->Release();
    upgrader.join();
    EXPECT_EQ(weak.GetComponent(), nullptr);
  }
}

TEST(KOSDataExtensionThreads, FourThreadsGetOneExtension)
{
  const int madeBefore = KOSTestCounters::tagsMade;
  KOSTestDog* dog = new KOSTestDog;
  std::atomic<bool> go{false};
  KOSITestTag* seen[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      KOSITestTag_var tag = KOSITestTag_var::Query(dog);
      // Only the address is kept for comparison, as the smart pointer drops its reference when the
      // thread ends.
      seen[t] = tag.get();
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(KOSTestCounters::tagsMade, madeBefore + 1);
  for (KOSITestTag* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  dog->Release();
  EXPECT_EQ(KOSTestCounters::tags, 0);
}

}  // namespace

namespace {

TEST(KOSDataExtensionThreads, FourThreadsQueryingOneErrorGetOneExtension)
{
  for (int round = 0; round < 50; ++round) {
    const int madeBefore = sNotesMade;
    KOSError* error = new KOSInternalError("KEY", "Catalog");  // a derived class of the extended one
    std::atomic<bool> go{false};
    KOSITestNote* seen[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        KOSITestNote_var note = KOSITestNote_var::Query(error);
        // The slot stays null unless the query succeeded and the object answers, so a failed
        // thread shows up in the comparison below.
        if (note && note->Value() == 11) seen[t] = note.get();
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(sNotesMade, madeBefore + 1);
    ASSERT_NE(seen[0], nullptr);
    for (KOSITestNote* p : seen) EXPECT_EQ(p, seen[0]);
    // All four smart pointers are gone by now, so the one live note is held by the error and must
    // go with it.
    EXPECT_EQ(sNotesLive, 1);
    error->Release();
    EXPECT_EQ(sNotesLive, 0);
  }
}

}  // namespace
