// Power cuts at every file change of commits, through a file layer that loses
// what was not synced: a fresh open must find every store at the generation
// it held or at the one being committed, and never lose a commit that
// reported success.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "TagdbGenerations.h"
#include "TagdbPowerLossFile.h"
#include "tagdbEngine.h"

using namespace Tagdb;
using tagdbtest::PowerLossDisk;
using tagdbtest::PowerLossFile;
using Cut = PowerLossDisk::Cut;
using Files = std::map<std::string, std::string>;

namespace {

constexpr int Stores = 2;

std::string StorePath(int i) { return "/disk/S" + std::to_string(i); }

// Commits generation g on every store through a fresh engine of order 3;
// with a node cache of 2, evictions write nodes in mid-transaction. Whether
// the commit reported success.
bool CommitGeneration(int g, int iCache = 2)
{
  tagdbEngineStrBlb engine(iCache, 3, PowerLossFile::newInstance);
  for (int i = 0; i < Stores; ++i) engine.open(StorePath(i).c_str());
  if (engine.start(NoLock) != Ok) return false;
  for (int i = 0; i < Stores; ++i) {
    engine.activate(StorePath(i).c_str(), 0);
    if (tagdbtest::WriteGeneration(engine, g) != Ok) return false;
  }
  return engine.commit() == Ok;
}

// The files of each store, temporary roots named alike (their names count
// the roots this process wrote, so they differ between runs).
std::vector<Files> StoreFiles(const PowerLossDisk& iDisk)
{
  std::vector<Files> out(Stores);
  for (const auto& [path, bytes] : iDisk.files()) {
    const size_t temp = path.find("-r-");
    const int store = path[StorePath(0).size() - 1] - '0';
    out[static_cast<size_t>(store)][temp == std::string::npos ? path : path.substr(0, temp + 3)] = bytes;
  }
  return out;
}

// The generation of store i as a fresh engine finds it on the current disk
// (-1: no whole one, oWhy says why).
int Found(int i, std::string& oWhy)
{
  tagdbEngineStrBlb engine(32, 3, PowerLossFile::newInstance);
  engine.open(StorePath(i).c_str());
  if (engine.start(NoLock) != Ok) {
    oWhy = "start failed";
    return -1;
  }
  return tagdbtest::ReadGeneration(engine, &oWhy);
}

struct Variant {
  Cut how;
  unsigned seed;
};
const Variant Variants[] = {{Cut::DropAll, 0}, {Cut::Torn, 1}, {Cut::Torn, 2}};

}  // namespace

// Every moment of three commits (the stores' creation, then replacements of
// multi-level trees) is cut in every variant. A commit is deterministic, so
// the disk when the power fails after k changes is the one recorded before
// change k+1 of a single run; re-runs find from which k on the commit
// reports success, and confirm that the recorded moments are the real ones.
TEST(TagdbPowerLoss, CutAtEveryFileChangeOfCommitsKeepsOneGeneration)
{
  PowerLossDisk& disk = PowerLossDisk::Current();
  disk = PowerLossDisk();
  for (int g = 1; g <= 3; ++g) {
    std::vector<PowerLossDisk> moments;
    disk.recordChanges(&moments);
    ASSERT_TRUE(CommitGeneration(g));
    disk.recordChanges(nullptr);
    moments.push_back(disk);
    const PowerLossDisk after = disk;

    auto reportsAfter = [&](size_t k) {
      disk = moments[0];
      disk.powerFailsAfter(static_cast<long>(k));
      const bool reported = CommitGeneration(g);
      EXPECT_TRUE(StoreFiles(moments[k]) == StoreFiles(disk)) << "the run cut after " << k << " went its own way";
      return reported;
    };
    size_t low = 0, high = moments.size() - 1;  // the commit reports success from high on
    ASSERT_FALSE(reportsAfter(low));
    while (high - low > 1) {
      const size_t middle = (low + high) / 2;
      (reportsAfter(middle) ? high : low) = middle;
    }

    std::map<Files, int> seen[Stores];  // generation found on each state of a store's files
    std::set<std::vector<Files>> continued;
    for (size_t k = 0; k < moments.size(); ++k) {
      const bool reported = k >= high;
      for (const Variant& v : Variants) {
        disk = moments[k];
        disk.cut(v.how, v.seed);
        const std::vector<Files> state = StoreFiles(disk);
        for (int i = 0; i < Stores; ++i) {
          auto known = seen[i].find(state[static_cast<size_t>(i)]);
          std::string why;
          const int found = known != seen[i].end() ? known->second : Found(i, why);
          seen[i][state[static_cast<size_t>(i)]] = found;
          const std::string trial = "generation " + std::to_string(g) + ", power off after " + std::to_string(k) +
                                    " changes, cut " + std::to_string(static_cast<int>(v.how)) + " seed " +
                                    std::to_string(v.seed) + (reported ? ", commit reported" : "") + ": store " +
                                    std::to_string(i) + " at " + std::to_string(found) + " " + why;
          if (reported)
            ASSERT_EQ(g, found) << trial;
          else
            ASSERT_TRUE(found == g - 1 || found == g) << trial;
        }
        // Whatever the cut left behind does not disturb the next commit (tried
        // at one moment in four, which is enough to meet every kind of leftover).
        if (v.seed != 1 || k % 4 != 0 || !continued.insert(state).second) continue;
        ASSERT_TRUE(CommitGeneration(g + 10, 32)) << "after the cut at " << k;
        disk.cut(Cut::DropAll);
        for (int i = 0; i < Stores; ++i) {
          std::string why;
          ASSERT_EQ(g + 10, Found(i, why)) << "the commit after the cut at " << k << " was lost: " << why;
        }
      }
    }
    disk = after;
  }
}
