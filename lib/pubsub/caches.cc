#include "lib/pubsub/caches.h"

namespace kestrune::pubsub {

bool SeenCache::Add(const std::string& id, CacheTime now) {
  auto [it, fresh] = ids_.try_emplace(id, now + ttl_);
  if (!fresh) return false;
  order_.emplace_back(now + ttl_, id);
  return true;
}

void SeenCache::Expire(CacheTime now) {
  while (!order_.empty() && order_.front().first <= now) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
}

void MessageCache::Put(const std::string& id, const WireMessage& m) {
  if (!msgs_.try_emplace(id, m).second) return;
  history_.front().push_back(Entry{id, m.topic.value_or("")});
}

const WireMessage* MessageCache::Get(const std::string& id) const {
  auto it = msgs_.find(id);
  return it == msgs_.end() ? nullptr : &it->second;
}

std::vector<std::string> MessageCache::GossipIds(const std::string& topic) const {
  std::vector<std::string> out;
  for (size_t w = 0; w < gossip_ && w < history_.size(); ++w)
    for (const auto& e : history_[w])
      if (e.topic == topic) out.push_back(e.id);
  return out;
}

void MessageCache::Shift() {
  history_.emplace_front();
  while (history_.size() > windows_) {
    for (const auto& e : history_.back()) msgs_.erase(e.id);
    history_.pop_back();
  }
}

}  // namespace kestrune::pubsub
