#pragma once

// The router's memories of messages: ids seen recently (duplicate
// suppression) and the recent messages themselves, in heartbeat windows, to
// announce (IHAVE) and to answer IWANT. Not thread-safe: the router's mutex
// guards them. Time comes in as arguments.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/pubsub/rpc.h"

namespace kestrune::pubsub {

using CacheTime = std::chrono::steady_clock::time_point;

class SeenCache {
 public:
  explicit SeenCache(std::chrono::steady_clock::duration ttl) : ttl_(ttl) {}
  // True when `id` was new (and is now remembered).
  bool Add(const std::string& id, CacheTime now);
  bool Contains(const std::string& id) const { return ids_.contains(id); }
  void Expire(CacheTime now);
  size_t Size() const { return ids_.size(); }

 private:
  std::chrono::steady_clock::duration ttl_;
  std::unordered_map<std::string, CacheTime> ids_;
  std::deque<std::pair<CacheTime, std::string>> order_;
};

class MessageCache {
 public:
  MessageCache(size_t windows, size_t gossip_windows) : windows_(windows), gossip_(gossip_windows) {
    history_.emplace_front();
  }
  void Put(const std::string& id, const WireMessage& m);
  const WireMessage* Get(const std::string& id) const;
  // Ids of `topic` in the newest gossip windows.
  std::vector<std::string> GossipIds(const std::string& topic) const;
  // Opens a new window and forgets the oldest beyond the history.
  void Shift();
  size_t Size() const { return msgs_.size(); }

 private:
  struct Entry {
    std::string id;
    std::string topic;
  };
  size_t windows_;
  size_t gossip_;
  std::unordered_map<std::string, WireMessage> msgs_;
  std::deque<std::vector<Entry>> history_;  // newest first
};

}  // namespace kestrune::pubsub
