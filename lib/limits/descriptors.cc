#include "lib/limits/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

namespace kestrune::limits {

namespace {

// About fifteen databases with a data file and a reader table each, the key
// files while they load, and room for the stores a later version adds.
constexpr size_t kStores = 64;

}  // namespace

DescriptorBudget SplitDescriptors(size_t limit, const DescriptorNeeds& needs) {
  DescriptorBudget b;
  b.total = limit;
  b.stores = kStores;
  b.reserve = 128 + limit / 64;
  b.admin = std::clamp<size_t>(limit / 64, 16, 256);
  b.p2p = std::clamp<size_t>(limit / 16, 32, 512);
  b.turn = std::min(needs.turn_relay_ports + 1, std::max<size_t>(limit / 16, 2));
  b.sfu = needs.sfu_participants > 0 ? needs.sfu_participants : std::clamp<size_t>(limit / 16, 8, 4096);

  // Clients keep at least a quarter. What the fixed parts would take beyond
  // the rest comes off the kinds a party claims (SFU, TURN, p2p, admin) in
  // proportion; under a tiny limit the stores and the reserve shrink too.
  const size_t room = limit - limit / 4;
  if (b.stores + b.reserve >= room) {
    b.stores = std::max<size_t>(limit / 8, 1);
    b.reserve = std::max<size_t>(limit / 8, 1);
  }
  const size_t fixed = b.stores + b.reserve;
  // An operator's participant count beyond what fits is cut first, rather
  // than the other kinds' shares.
  if (needs.sfu_participants > 0) {
    const size_t others = fixed + b.admin + b.p2p + b.turn;
    b.sfu = std::max<size_t>(std::min(b.sfu, room > others ? room - others : 0), 1);
  }
  const size_t claimable = b.admin + b.p2p + b.turn + b.sfu;
  if (fixed + claimable > room) {
    const size_t left = room > fixed ? room - fixed : 0;
    auto scale = [&](size_t& v) { v = std::max<size_t>(v * left / claimable, 1); };
    scale(b.admin);
    scale(b.p2p);
    scale(b.turn);
    scale(b.sfu);
  }
  const size_t used = b.stores + b.reserve + b.admin + b.p2p + b.turn + b.sfu;
  b.clients = limit > used ? limit - used : 1;
  return b;
}

std::string DescriptorBudget::Describe() const {
  return fmt::format("clients={} p2p={} sfu={} turn={} admin={} stores={} reserve={} (open-file limit {})", clients,
                     p2p, sfu, turn, admin, stores, reserve, total);
}

size_t OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace kestrune::limits
