#include "internal/wsapi/dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

// Every feature's rows, sorted by type for binary search. Built once.
std::vector<DispatchRow> BuildTable() {
  std::vector<DispatchRow> rows;
  for (auto feature : {MessageOperations(), InviteOperations(), RevocationOperations(), RegistryOperations(),
                       PrekeyOperations(), ChannelOperations(), PostOperations(), CommentOperations(),
                       SubscriptionOperations(), GroupOperations(), HandleOperations(), BackupOperations(),
                       PairingOperations(), PushOperations(), MediaOperations(), TurnOperations(), SfuOperations()}) {
    rows.insert(rows.end(), feature.begin(), feature.end());
  }
  std::sort(rows.begin(), rows.end(), [](const DispatchRow& a, const DispatchRow& b) { return a.type < b.type; });
  auto dup = std::adjacent_find(rows.begin(), rows.end(),
                                [](const DispatchRow& a, const DispatchRow& b) { return a.type == b.type; });
  if (dup != rows.end()) {
    // Two features claiming one frame type is a programming error.
    log::Printf("dispatch: frame type {} has two operations", dup->type);
    std::abort();
  }
  return rows;
}

}  // namespace

Operation FindOperation(std::string_view type) {
  static const std::vector<DispatchRow> table = BuildTable();
  auto it = std::lower_bound(table.begin(), table.end(), type,
                             [](const DispatchRow& row, std::string_view t) { return row.type < t; });
  if (it == table.end() || it->type != type) return nullptr;
  return it->operation;
}

}  // namespace kestrune::wsapi
