#include "lib/kv/space_guard.h"

#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/test_dir.h"
#include "lib/limits/refusals.h"

namespace kestrune::kv {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Files and volumes as a test sets them: each file names its volume
// (device), each device its free bytes.
struct Disk {
  std::map<std::string, Db::FileSpace> files;
  std::map<uint64_t, uint64_t> available;
};

class FakeProbe final : public SpaceProbe {
 public:
  explicit FakeProbe(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}
  Result<Db::FileSpace> File(const Db& db) override {
    auto it = disk_->files.find(db.Path());
    if (it == disk_->files.end()) return Error::Msg("no such file");
    return it->second;
  }
  Result<uint64_t> Available(const std::string& path) override {
    return disk_->available.at(disk_->files.at(path).device);
  }

 private:
  std::shared_ptr<Disk> disk_;
};

class SpaceGuardTest : public ::testing::Test {
 protected:
  void MakeGuard(SpaceLimits limits) {
    guard_ = std::make_unique<SpaceGuard>(limits, std::make_unique<FakeProbe>(disk_));
  }
  // A database watched by the guard, at `file_bytes` on `device` with
  // `used_bytes` of it in use.
  Db& Open(const std::string& name, uint64_t device, uint64_t file_bytes, uint64_t used_bytes) {
    const std::string path = dir_ / name;
    disk_->files[path] = Db::FileSpace{device, file_bytes, used_bytes};
    Options o;
    o.space = guard_.get();
    dbs_.push_back(Db::Open(path, o).value());
    return *dbs_.back();
  }
  void SetUsed(const Db& db, uint64_t used) { disk_->files[db.Path()].used_bytes = used; }
  bool Room(const Db& db, uint64_t bytes) {
    Status st = guard_->Room(db, bytes);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrStorageFull));
    }
    return static_cast<bool>(st);
  }

  testing::TempDir dir_;
  std::shared_ptr<Disk> disk_ = std::make_shared<Disk>();
  std::unique_ptr<SpaceGuard> guard_;             // outlives the databases below
  std::vector<std::unique_ptr<Db>> dbs_;
};

// Every volume keeps its own reserve; the bytes admitted since the figures
// were measured count against it until the refresh after next, so neither a
// burst nor a write still committing during a refresh can pass it.
TEST_F(SpaceGuardTest, EachVolumeKeepsItsReserveAndAdmittedBytesCountUntilMeasured) {
  MakeGuard({.reserve_bytes = 100 * kMiB, .budget_bytes = 0});
  disk_->available = {{1, 110 * kMiB}, {2, 99 * kMiB}};
  Db& roomy = Open("roomy.db", 1, kMiB, kMiB);
  Db& low = Open("low.db", 2, kMiB, kMiB);
  const uint64_t refused_before = limits::RefusedCount(limits::Refusal::kStorageFull);

  EXPECT_FALSE(Room(low, 1));
  EXPECT_TRUE(Room(roomy, 4 * kMiB));
  EXPECT_TRUE(Room(roomy, 4 * kMiB));
  EXPECT_FALSE(Room(roomy, 4 * kMiB)) << "three 4 MiB writes do not fit in 10 MiB above the reserve";
  EXPECT_TRUE(Room(roomy, kMiB));
  EXPECT_EQ(limits::RefusedCount(limits::Refusal::kStorageFull), refused_before + 2);
  EXPECT_EQ(low.Room(1).error().Text(), "storage_full");

  // The writes landed: the volume has 9 MiB less. One refresh later the
  // admitted bytes still count (conservative); after the next only the
  // measured figures do.
  disk_->available[1] = 101 * kMiB;
  const std::string full = guard_->Refresh();
  EXPECT_NE(full.find("low.db"), std::string::npos) << full;
  EXPECT_EQ(full.find("roomy.db"), std::string::npos) << full;
  EXPECT_FALSE(Room(roomy, 512 << 10));
  guard_->Refresh();
  EXPECT_TRUE(Room(roomy, 512 << 10));
  EXPECT_FALSE(Room(roomy, 512 << 10));

  // Room comes back when the volume has it again.
  disk_->available[2] = 200 * kMiB;
  guard_->Refresh();
  EXPECT_TRUE(Room(low, 50 * kMiB));
}

// LMDB fills the free pages inside its file before growing it, so a small
// write that fits there needs nothing from a volume under its reserve: a
// node whose users acknowledged their envelopes can store new ones again.
// A large value needs consecutive pages, which free ones may not offer: it
// always counts as growing the file.
TEST_F(SpaceGuardTest, FreePagesInsideTheFileNeedNoSpaceOnTheVolume) {
  MakeGuard({.reserve_bytes = 100 * kMiB, .budget_bytes = 0});
  disk_->available = {{1, 50 * kMiB}};
  Db& db = Open("mailbox.db", 1, 12 * kMiB, 12 * kMiB - (100 << 10));
  EXPECT_TRUE(Room(db, 30 << 10));
  EXPECT_TRUE(Room(db, 30 << 10));
  EXPECT_FALSE(Room(db, 30 << 10)) << "100 KiB free in the file, 92 KiB of them taken";

  Db& media = Open("media.db", 1, 40 * kMiB, kMiB);
  EXPECT_FALSE(Room(media, 65 << 10)) << "39 MiB free in the file, but not surely in one run";
  EXPECT_TRUE(Room(media, 64 << 10));
  EXPECT_NE(guard_->Refresh(), "");
}

// The budget is the data the databases hold together (pages in use), not
// the size of their files, which never shrink: deleting makes room again.
TEST_F(SpaceGuardTest, BudgetCountsDataInUseAcrossAllFiles) {
  MakeGuard({.reserve_bytes = 0, .budget_bytes = 10 * kMiB});
  disk_->available = {{1, 1000 * kMiB}, {2, 1000 * kMiB}};
  Db& a = Open("a.db", 1, 9 * kMiB, 4 * kMiB);
  Db& b = Open("b.db", 2, 9 * kMiB, 5 * kMiB);
  EXPECT_TRUE(Room(a, 512 << 10));
  EXPECT_FALSE(Room(b, 512 << 10));
  EXPECT_EQ(guard_->Refresh(), "");
  SetUsed(a, 4 * kMiB + (512 << 10));
  SetUsed(b, 5 * kMiB + (512 << 10));  // b took a write too, asked before the first
  EXPECT_NE(guard_->Refresh(), "");
  EXPECT_FALSE(Room(b, 1));

  // A database that cannot be measured adds nothing, but what it is
  // admitted counts.
  Options o;
  o.space = guard_.get();
  dbs_.push_back(Db::Open(dir_ / "unknown.db", o).value());
  Db& unknown = *dbs_.back();
  SetUsed(a, kMiB);
  guard_->Refresh();
  guard_->Refresh();
  EXPECT_TRUE(Room(unknown, 3 * kMiB));
  EXPECT_FALSE(Room(b, 3 * kMiB));
  EXPECT_TRUE(Room(b, 256 << 10));
}

// The figures of real files and a real volume: a write is charged at once,
// the data it left is measured by the next refresh, and deleting it gives
// the budget back. A reserve larger than the volume's free space refuses
// everything the file cannot hold already.
TEST(SpaceGuardSystem, MeasuresRealFilesAndVolumes) {
  testing::TempDir dir;
  SpaceGuard guard({.reserve_bytes = 0, .budget_bytes = 3 * kMiB});
  Options o;
  o.space = &guard;
  auto db = Db::Open(dir / "real.db", o).value();
  ASSERT_TRUE(db->EnsureBuckets({"b"}));
  ASSERT_TRUE(db->Room(2 * kMiB));
  ASSERT_TRUE(db->Update([](Txn& t) { return t.Put("b", "big", std::string(2 * kMiB, 'x')); }));
  EXPECT_FALSE(db->Room(2 * kMiB));
  guard.Refresh();
  guard.Refresh();
  EXPECT_FALSE(db->Room(2 * kMiB)) << "the 2 MiB stored are measured";
  EXPECT_TRUE(db->Room(512 << 10));
  ASSERT_TRUE(db->Update([](Txn& t) { return t.Delete("b", "big"); }));
  guard.Refresh();
  guard.Refresh();
  EXPECT_TRUE(db->Room(2 * kMiB));

  struct statvfs vfs {};
  ASSERT_EQ(statvfs(dir.Path().c_str(), &vfs), 0);
  SpaceGuard strict({.reserve_bytes = uint64_t{vfs.f_bavail} * vfs.f_frsize + (uint64_t{1} << 30), .budget_bytes = 0});
  o.space = &strict;
  auto other = Db::Open(dir / "other.db", o).value();
  EXPECT_FALSE(other->Room(4 * kMiB));
  EXPECT_NE(strict.Refresh(), "");
  // Without a guard there is always room.
  auto free_db = Db::Open(dir / "free.db").value();
  EXPECT_TRUE(free_db->Room(uint64_t{1} << 40));
}

}  // namespace
}  // namespace kestrune::kv
