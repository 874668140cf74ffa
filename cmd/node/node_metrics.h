#pragma once

// What /metrics shows of the node: the counters its modules keep (the
// gateway's, the router's, the federation's, the stores' group commits,
// the DHT's, gossip's, TURN's, the SFU's, media's) and a few figures read
// when scraped (clients connected, mailbox size, rooms).

#include "lib/metrics/exposition.h"

namespace kestrune::node {

struct AdminSources;

void AppendNodeMetrics(metrics::Exposition& out, const AdminSources& s);

}  // namespace kestrune::node
