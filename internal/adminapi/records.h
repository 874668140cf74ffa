#pragma once

// What the admin API answers and takes, as JSON records (members in the
// order written).

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/codec.h"

namespace kestrune::adminapi {

struct ProcessStats {
  std::string version;
  int64_t uptime_sec = 0;
  int64_t num_tasks = 0;
  uint64_t alloc_bytes = 0;
  uint64_t sys_bytes = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &ProcessStats::version), json::Field("uptimeSec", &ProcessStats::uptime_sec),
      json::Field("numTasks", &ProcessStats::num_tasks), json::Field("allocBytes", &ProcessStats::alloc_bytes),
      json::Field("sysBytes", &ProcessStats::sys_bytes));
};

struct OnlineStats {
  int64_t count = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("count", &OnlineStats::count));
};

struct DhtStats {
  std::string id;
  int64_t peer_count = 0;
  bool bootstrapped = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("id", &DhtStats::id), json::Field("peerCount", &DhtStats::peer_count),
                      json::Field("bootstrapped", &DhtStats::bootstrapped));
};

struct StorageStat {
  std::string name;
  int64_t file_bytes = 0;
  int64_t records = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("name", &StorageStat::name), json::Field("fileBytes", &StorageStat::file_bytes),
                      json::Field("records", &StorageStat::records));
};

struct MediaStats {
  int64_t used_bytes = 0;
  int64_t limit_bytes = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("usedBytes", &MediaStats::used_bytes),
                                                      json::Field("limitBytes", &MediaStats::limit_bytes));
};

struct MsgCounts {
  uint64_t delivered_live = 0;
  uint64_t queued_offline = 0;
  int64_t waiting = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("deliveredLive", &MsgCounts::delivered_live),
                                                      json::Field("queuedOffline", &MsgCounts::queued_offline),
                                                      json::Field("waiting", &MsgCounts::waiting));
};

struct Snapshot {
  ProcessStats process;
  OnlineStats online;
  DhtStats dht;
  std::vector<StorageStat> storage;
  MediaStats media;
  MsgCounts messages;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("process", &Snapshot::process), json::Field("online", &Snapshot::online),
                      json::Field("dht", &Snapshot::dht), json::Field("storage", &Snapshot::storage),
                      json::Field("media", &Snapshot::media), json::Field("messages", &Snapshot::messages));
};

struct ClientView {
  std::string pubkey;
  std::string username;
  std::string ip;            // host and port
  int64_t connected_at = 0;  // Unix milliseconds
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pubkey", &ClientView::pubkey), json::Field("username", &ClientView::username, json::kOmitEmpty),
      json::Field("ip", &ClientView::ip), json::Field("connectedAt", &ClientView::connected_at));
};

struct QueueEntry {
  std::string pubkey;
  std::string username;
  int64_t count = 0;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("pubkey", &QueueEntry::pubkey),
                                                      json::Field("username", &QueueEntry::username, json::kOmitEmpty),
                                                      json::Field("count", &QueueEntry::count));
};

struct UserEntry {
  std::string username;
  std::string pubkey;
  bool online = false;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("username", &UserEntry::username), json::Field("pubkey", &UserEntry::pubkey),
                      json::Field("online", &UserEntry::online));
};

struct BanView {
  std::string pubkey;
  std::string username;
  std::string reason;
  int64_t banned_at = 0;  // Unix milliseconds
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("pubkey", &BanView::pubkey), json::Field("username", &BanView::username, json::kOmitEmpty),
      json::Field("reason", &BanView::reason), json::Field("bannedAt", &BanView::banned_at));
};

struct SelfView {
  std::string peer_id;
  std::vector<std::string> multiaddrs;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("peerID", &SelfView::peer_id), json::Field("multiaddrs", &SelfView::multiaddrs));
};

struct NeighborView {
  std::string peer_id;
  std::vector<std::string> addrs;
  std::string label;
  std::string direction;
  std::string state;
  bool connected = false;
  int64_t last_seen = 0;
  std::string last_error;
  int64_t forwarded = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("peerID", &NeighborView::peer_id), json::Field("addrs", &NeighborView::addrs),
                      json::Field("label", &NeighborView::label), json::Field("direction", &NeighborView::direction),
                      json::Field("state", &NeighborView::state), json::Field("connected", &NeighborView::connected),
                      json::Field("lastSeen", &NeighborView::last_seen),
                      json::Field("lastError", &NeighborView::last_error, json::kOmitEmpty),
                      json::Field("forwarded", &NeighborView::forwarded));
};

struct NeighborsResponse {
  SelfView self;
  std::vector<NeighborView> neighbors;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("self", &NeighborsResponse::self),
                                                      json::Field("neighbors", &NeighborsResponse::neighbors));
};

// Request bodies; member names match without regard to letter case.
struct BanRequest {
  std::string pubkey;
  std::string reason;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pubkey", &BanRequest::pubkey), json::Field("reason", &BanRequest::reason));
};

struct KickRequest {
  std::string pubkey;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("pubkey", &KickRequest::pubkey));
};

struct AddNeighborRequest {
  std::string multiaddr;
  std::string label;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("multiaddr", &AddNeighborRequest::multiaddr),
                                                      json::Field("label", &AddNeighborRequest::label));
};

}  // namespace kestrune::adminapi
