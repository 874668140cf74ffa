#include "cmd/node/node_metrics.h"

#include "cmd/node/admin_deps.h"
#include "internal/dht/node.h"
#include "internal/federation/metrics.h"
#include "internal/gossip/host.h"
#include "internal/homenode/store.h"
#include "internal/media/store.h"
#include "internal/router/router.h"
#include "internal/sfu/manager.h"
#include "internal/turn/server.h"
#include "internal/wsapi/gateway_metrics.h"
#include "internal/wsapi/server.h"
#include "lib/kad/lookup_metrics.h"
#include "lib/kv/commit_metrics.h"
#include "lib/limits/refusals.h"

namespace kestrune::node {

namespace {

void AppendGateway(metrics::Exposition& out, const AdminSources& s) {
  const wsapi::GatewayMetrics& g = wsapi::Gateway();
  if (s.router != nullptr) {
    out.Gauge("kestrune_connected_clients", "Authenticated client sessions connected to this node.",
              static_cast<double>(s.router->OnlineCount()));
  }
  out.Counter("kestrune_handshakes_ok_total", "Client handshakes that authenticated a key.",
              static_cast<double>(g.handshakes_ok.Value()));
  out.CounterFamily("kestrune_handshakes_failed_total",
                    "Client handshakes that failed: bad_answer (a wrong or malformed answer to the challenge), "
                    "no_answer (the client left or took too long), banned.",
                    "reason", wsapi::kHandshakeFailureNames, g.handshakes_failed);
  out.CounterFamily("kestrune_frames_in_total", "Frames read from clients, by type (other: a type this node does "
                    "not know, or a frame that did not decode).",
                    "type", wsapi::kFrameTypes, g.frames_in);
  out.CounterFamily("kestrune_frames_out_total", "Frames queued for clients, by type.", "type", wsapi::kFrameTypes,
                    g.frames_out);
}

void AppendMessages(metrics::Exposition& out, const AdminSources& s) {
  if (s.router != nullptr) {
    const router::MsgMetrics m = s.router->Metrics();
    out.Counter("kestrune_envelopes_delivered_live_total", "Envelopes written to a recipient connected here.",
                static_cast<double>(m.delivered_live));
    out.Counter("kestrune_envelopes_stored_total", "Envelopes stored in the mailbox for an offline recipient.",
                static_cast<double>(m.queued_offline));
  }
  out.Counter("kestrune_envelopes_acked_total",
              "Acknowledgements that removed a stored envelope or matched one delivered live.",
              static_cast<double>(wsapi::Gateway().envelopes_acked.Value()));
  if (s.mailbox != nullptr) {
    if (auto n = s.mailbox->Count()) {
      out.Gauge("kestrune_mailbox_envelopes", "Envelopes waiting in the mailbox.", static_cast<double>(*n));
    }
  }
  const kv::GroupCommitMetrics& kv = kv::GroupCommits();
  out.Histogram("kestrune_kv_group_commit_batch_size", "Calls committed together by one group commit.",
                kv.batch_size);
  out.Histogram("kestrune_kv_group_commit_seconds", "Time from taking a group to its durable commit, in seconds.",
                kv.commit_seconds);
}

void AppendNetwork(metrics::Exposition& out, const AdminSources& s) {
  const federation::ForwardTotals f = federation::ForwardTotalCounts();
  out.Counter("kestrune_federation_forwards_sent_total", "Envelope copies sent to other nodes.",
              static_cast<double>(f.sent));
  out.Counter("kestrune_federation_forwards_failed_total", "Envelope copies other nodes could not be sent.",
              static_cast<double>(f.failed));
  out.Counter("kestrune_federation_forwards_queued_total", "Envelope copies put in the retry queue.",
              static_cast<double>(f.queued));
  if (s.dht != nullptr) {
    out.Gauge("kestrune_dht_peers", "Peers in the DHT routing table.", static_cast<double>(s.dht->PeerCount()));
  }
  out.Histogram("kestrune_dht_lookup_seconds", "Time of DHT lookups, in seconds.", kad::LookupLatency());
  if (s.gossip != nullptr) {
    const pubsub::Counters g = s.gossip->Router().Stats();
    out.Counter("kestrune_gossip_messages_in_total", "New, valid gossip messages received from peers.",
                static_cast<double>(g.received));
    out.Counter("kestrune_gossip_messages_out_total",
                "Gossip messages sent: this node's own publications and relayed copies.",
                static_cast<double>(g.published + g.forwarded));
    const metrics::Exposition::Labeled dropped[] = {
        {"invalid_signature", static_cast<double>(g.invalid_signature)},
        {"undecodable", static_cast<double>(g.undecodable)},
        {"oversize", static_cast<double>(g.oversize)},
        {"duplicate", static_cast<double>(g.duplicates)},
        {"subscriber_full", static_cast<double>(g.subscription_overflow)},
    };
    out.CounterFamily("kestrune_gossip_messages_dropped_total", "Gossip messages dropped, by reason.", "reason",
                      dropped);
  }
}

void AppendMedia(metrics::Exposition& out, const AdminSources& s) {
  if (s.turn != nullptr) {
    out.Gauge("kestrune_turn_allocations", "TURN allocations open.", static_cast<double>(s.turn->Allocations()));
    out.Counter("kestrune_turn_relayed_bytes_total", "Application data relayed by TURN, both ways, in bytes.",
                static_cast<double>(s.turn->RelayedBytes()));
  }
  if (sfu::Manager* sfu = s.gateway != nullptr ? s.gateway->Sfu() : nullptr) {
    out.Gauge("kestrune_sfu_rooms", "Call rooms open.", static_cast<double>(sfu->Rooms()));
    out.Gauge("kestrune_sfu_participants", "Participants over every call room.",
              static_cast<double>(sfu->Participants()));
  }
  if (s.media != nullptr) {
    out.Gauge("kestrune_media_stored_bytes", "Bytes of media blobs stored.", static_cast<double>(s.media->TotalUsed()));
  }
  out.Counter("kestrune_media_served_bytes_total", "Bytes of media blobs sent to clients.",
              static_cast<double>(wsapi::Gateway().media_served_bytes.Value()));
}

void AppendLimits(metrics::Exposition& out) {
  out.CounterFamily("kestrune_limit_refusals_total",
                    "Requests refused because one party reached a limit, by limit (ARCHITECTURE.md lists them).",
                    "limit", limits::kRefusalNames, limits::Refusals());
}

}  // namespace

void AppendNodeMetrics(metrics::Exposition& out, const AdminSources& s) {
  AppendGateway(out, s);
  AppendLimits(out);
  AppendMessages(out, s);
  AppendNetwork(out, s);
  AppendMedia(out, s);
}

}  // namespace kestrune::node
