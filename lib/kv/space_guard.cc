/*
 * Decides whether a write to a watched database may go ahead, under a byte budget across the
 * databases and a reserve of free bytes on each volume. Watch and Refresh take measurements
 * through the probe; Room judges a write by the last figures plus the charges for writes admitted
 * since, without probing itself. measure_mu_ is taken before mu_: the first keeps the file list
 * steady during a measurement, the second guards figures and charges. Charges sit in two
 * generations, so one made while a measurement runs outlives it.
 */
#include "lib/kv/space_guard.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/limits/refusals.h"

namespace kestrune::kv {
namespace {

class SystemProbe final : public SpaceProbe {
 public:
  Result<Db::FileSpace> File(const Db& db) override { return db.Measure(); }
  Result<uint64_t> Available(const std::string& path) override {
    struct statvfs vfs {};
    if (statvfs(path.c_str(), &vfs) != 0) return Error::Msg(fmt::format("statvfs {}: {}", path, std::strerror(errno)));
    // f_bavail counts units of f_frsize and leaves out blocks kept for root: 1000 units of 4096
    // bytes give 4096000.
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  }
};

// Stops at 0 where unsigned subtraction would wrap: Sub(3, 5) is 0. Charges can exceed the free
// pages last measured.
uint64_t Sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string MiB(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

std::unique_ptr<SpaceProbe> SystemSpaceProbe() { return std::make_unique<SystemProbe>(); }

SpaceGuard::SpaceGuard(SpaceLimits limits, std::unique_ptr<SpaceProbe> probe)
    : limits_(limits), probe_(std::move(probe)) {}

SpaceGuard::Volume* SpaceGuard::VolumeOf(uint64_t device) {
  for (auto& v : volumes_) {
    if (v.device == device) return &v;
  }
  return nullptr;
}

// Keeps a pointer to db, so Forget must run before db is destroyed. A file that cannot be measured
// is still listed, and counts as 0 used bytes until a refresh succeeds.
void SpaceGuard::Watch(const Db& db) {
  std::lock_guard measuring(measure_mu_);
  File file;
  file.db = &db;
  file.path = db.Path();
  auto space = probe_->File(db);
  std::optional<uint64_t> available;
  if (space) {
    file.known = true;
    file.space = *space;
    if (auto a = probe_->Available(file.path)) available = *a;
  }
  std::lock_guard lock(mu_);
  if (file.known && !VolumeOf(file.space.device)) {
    Volume v;
    v.device = file.space.device;
    v.path = file.path;
    volumes_.push_back(std::move(v));
  }
  if (file.known && available) {
    Volume* v = VolumeOf(file.space.device);
    v->known = true;
    v->available = *available;
  }
  files_.push_back(std::move(file));
}

// Taking measure_mu_ waits out a running Refresh, which uses the Db pointers without holding mu_.
void SpaceGuard::Forget(const Db& db) {
  std::lock_guard measuring(measure_mu_);
  std::lock_guard lock(mu_);
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->db != &db) continue;
    for (int g = 0; g < 2; ++g) added_total_[g] -= it->added[g];
    files_.erase(it);
    return;
  }
}

std::string SpaceGuard::Refresh() {
  std::lock_guard measuring(measure_mu_);
  // The probe runs without mu_, so writes asking for room never wait for it.
  std::vector<std::pair<const Db*, std::string>> files;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : files_) files.emplace_back(f.db, f.path);
  }
  std::vector<std::optional<Db::FileSpace>> spaces;
  for (const auto& [db, path] : files) {
    auto s = probe_->File(*db);
    spaces.push_back(s ? std::optional<Db::FileSpace>(*s) : std::nullopt);
  }
  // One statvfs per volume, on the first file found there.
  struct Measured {
    uint64_t device;
    const std::string* path;
    std::optional<uint64_t> bytes;
  };
  std::vector<Measured> available;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!spaces[i]) continue;
    const uint64_t device = spaces[i]->device;
    if (std::any_of(available.begin(), available.end(), [&](const auto& a) { return a.device == device; })) continue;
    auto a = probe_->Available(files[i].second);
    // A failed statvfs is recorded too, so other files on the device do not repeat it; the volume
    // then keeps its earlier figure.
    available.push_back({device, &files[i].second, a ? std::optional<uint64_t>(*a) : std::nullopt});
  }

  std::lock_guard lock(mu_);
  // files_ changes only under measure_mu_, which is held: same order.
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!spaces[i]) continue;
    files_[i].known = true;
    files_[i].space = *spaces[i];
  }
  for (const auto& m : available) {
    Volume* v = VolumeOf(m.device);
    if (v == nullptr) {
      volumes_.push_back(Volume{});
      v = &volumes_.back();
      v->device = m.device;
      v->path = *m.path;
    }
    if (m.bytes) {
      v->known = true;
      v->available = *m.bytes;
    }
  }
  // What was admitted before the previous refresh is in the figures now.
  gen_ ^= 1;
  // gen_ now names the older set, emptied for new charges. A charge made in set 0 survives the
  // next refresh, which clears set 1, and goes at the one after.
  added_total_[gen_] = 0;
  for (auto& f : files_) f.added[gen_] = 0;
  for (auto& v : volumes_) v.growth[gen_] = 0;
  return FullNow();
}

// Needs mu_ held. Looks at measured figures only, not charges, so Room may refuse while this is
// still empty.
std::string SpaceGuard::FullNow() const {
  std::string out;
  auto add = [&out](std::string s) {
    if (!out.empty()) out += "; ";
    out += std::move(s);
  };
  if (limits_.budget_bytes != 0) {
    uint64_t used = 0;
    for (const auto& f : files_) used += f.known ? f.space.used_bytes : 0;
    if (used + kWriteOverhead > limits_.budget_bytes) {
      add(fmt::format("the databases hold {} of their {} budget", MiB(used), MiB(limits_.budget_bytes)));
    }
  }
  for (const auto& v : volumes_) {
    if (v.known && v.available < limits_.reserve_bytes + kWriteOverhead) {
      add(fmt::format("the volume of {} has {} free, under its {} reserve", v.path, MiB(v.available),
                      MiB(limits_.reserve_bytes)));
    }
  }
  return out;
}

Status SpaceGuard::Room(const Db& db, uint64_t bytes) {
  const uint64_t cost = bytes + kWriteOverhead;
  std::lock_guard lock(mu_);
  File* file = nullptr;
  for (auto& f : files_) {
    if (f.db == &db) file = &f;
  }
  if (file == nullptr) return Ok();
  auto refuse = [] {
    limits::Refused(limits::Refusal::kStorageFull);
    return Status(kErrStorageFull);
  };
  if (limits_.budget_bytes != 0) {
    uint64_t used = added_total_[0] + added_total_[1];
    for (const auto& f : files_) used += f.known ? f.space.used_bytes : 0;
    if (used + cost > limits_.budget_bytes) return refuse();
  }
  uint64_t growth = 0;
  Volume* volume = file->known ? VolumeOf(file->space.device) : nullptr;
  if (volume != nullptr && volume->known) {
    // Free pages inside the file are taken first; only the rest grows it.
    const uint64_t in_file = Sub(file->space.file_bytes, file->space.used_bytes);
    // With 100 MiB in the file, 90 used and 4 charged, headroom is 6, so a cost of 8 grows the
    // file by 2. Larger writes get no headroom: LMDB puts a big value in consecutive pages, which
    // scattered free ones may not offer.
    const uint64_t headroom = bytes <= kLargestInFileWrite ? Sub(in_file, file->added[0] + file->added[1]) : 0;
    growth = Sub(cost, headroom);
    // A write that fits in the file's free pages passes even when the volume is below its reserve.
    if (growth != 0 &&
        volume->available < limits_.reserve_bytes + volume->growth[0] + volume->growth[1] + growth) {
      return refuse();
    }
  }
  // Charged on admission, under the same lock as the checks, so concurrent callers cannot both
  // claim the same room.
  file->added[gen_] += cost;
  added_total_[gen_] += cost;
  if (volume != nullptr) volume->growth[gen_] += growth;
  return Ok();
}

}  // namespace kestrune::kv
