#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dht/node.h"
#include "internal/router/router.h"
#include "lib/base/clock.h"
#include "lib/base/periodic.h"
#include "lib/p2p/cid.h"

// Where users can be reached, told through DHT provider records: this node
// announces that it hosts every user connected here (presence) and that it
// is a home of every user registered here (home). The content ID of an
// announcement is CIDv1, codec raw, over the identity multihash of
// "/kestrune/presence/<key text>" or "/kestrune/homenode/<key text>".
namespace kestrune::presence {

using p2p::Task;

inline constexpr std::string_view kPresencePrefix = "/kestrune/presence/";
inline constexpr std::string_view kHomePrefix = "/kestrune/homenode/";
// Each announcement and each search is limited to this.
inline constexpr auto kLimit = std::chrono::seconds(5);
inline constexpr size_t kMaxResults = 8;
inline constexpr auto kReannounceInterval = std::chrono::minutes(30);

p2p::Cid PresenceCid(std::string_view key_text);
p2p::Cid HomeCid(std::string_view key_text);

// Lists the public key texts this node is a home of.
using HomeLister = std::function<std::vector<std::string>()>;

class Provider final : public router::Presence {
 public:
  // Without a node every operation does nothing and the finders find
  // nobody. `node` must outlive the provider.
  explicit Provider(dht::Node* node, const Clock& clock = SystemClock::Instance());
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // A session of `key` registered: remember it and announce it (in the
  // background; the outcome is not looked at).
  void Online(const std::string& key) override;
  // Forgets `key`; its record stays in the DHT until it ages out.
  void Offline(const std::string& key) override;
  // Announces this node as a home of `key`, in the background.
  void AdvertiseHome(const std::string& key);

  // Peers where `key` is connected, in the order they were learned, at most
  // eight, never this node. Never fails; empty when nothing is found within
  // five seconds.
  Task<std::vector<p2p::PeerId>> FindHosts(std::string key);
  // Home nodes of `key`, this node included when it is one.
  Task<std::vector<p2p::PeerId>> FindHomes(std::string key);
  // True when FindHosts and FindHomes could find no node but this one: the
  // DHT has no peer to ask and no provider but this node is held for the
  // key's presence or home. Cheap, on any thread.
  bool OnlySelfKnown(const std::string& key) const;

  // Every 30 minutes on the clock, announce again every connected key, one
  // after another. The first round comes 30 minutes after Start.
  void Start();
  // Every 30 minutes, announce a home of every key `lister` returns.
  void StartHome(HomeLister lister);
  // Ends the re-announcements (also done by the destructor).
  void Stop();

  std::vector<std::string> OnlineKeys() const;

 private:
  void Announce(p2p::Cid cid);
  // Announces every connected and home key, one after another, in one
  // background task: what was announced while the DHT had no peer reached
  // nobody.
  void AnnounceAll();
  Task<std::vector<p2p::PeerId>> Find(p2p::Cid cid, bool include_self);

  // What the DHT's join callback, which may outlive us, reaches us through.
  struct Link {
    std::mutex mu;
    Provider* provider = nullptr;  // null once stopped
  };

  dht::Node* const node_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards online_; never held across a DHT call
  std::set<std::string> online_;
  HomeLister home_lister_;  // set by StartHome, before any join can call it
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::unique_ptr<PeriodicJob> presence_job_;
  std::unique_ptr<PeriodicJob> home_job_;
};

}  // namespace kestrune::presence
