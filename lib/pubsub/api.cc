// The public face: Router, Topic and Subscription over the shared state.
#include <boost/asio/co_spawn.hpp>

#include "lib/pubsub/pubsub.h"
#include "lib/pubsub/router_impl.h"

namespace kestrune::pubsub {

namespace {

using detail::Effects;
using detail::Impl;
using detail::SubState;

class TopicImpl;

class SubscriptionImpl final : public Subscription {
 public:
  SubscriptionImpl(std::shared_ptr<Impl> impl, std::shared_ptr<TopicImpl> topic, std::shared_ptr<SubState> st)
      : impl_(std::move(impl)), topic_(std::move(topic)), st_(std::move(st)) {}
  ~SubscriptionImpl() override { Cancel(); }

  Task<Result<Message>> Next() override {
    std::shared_ptr<Impl> impl = impl_;
    std::shared_ptr<SubState> st = st_;
    for (;;) {
      std::optional<Message> got;
      std::optional<Error> err;
      {
        std::lock_guard lk(impl->mu);
        if (!st->queue.empty()) {
          got = std::move(st->queue.front());
          st->queue.pop_front();
        } else if (st->cancelled && !st->router_closed) {
          err = Error(kErrSubscriptionCancelled);
        } else if (st->router_closed) {
          err = Error(kErrRouterClosed);
        }
      }
      if (got) {
        Result<Message> r = std::move(*got);
        co_return r;
      }
      if (err) {
        Result<Message> r = *err;
        co_return r;
      }
      co_await st->wake.Wait();
    }
  }

  void Cancel() override;

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<TopicImpl> topic_;  // the topic stays joined while we read it
  std::shared_ptr<SubState> st_;
};

class TopicImpl final : public Topic, public std::enable_shared_from_this<TopicImpl> {
 public:
  TopicImpl(std::shared_ptr<Impl> impl, std::string name) : impl_(std::move(impl)), name_(std::move(name)) {}
  // A topic nobody holds any more is left.
  ~TopicImpl() override { (void)Leave(/*force=*/true); }

  const std::string& Name() const override { return name_; }

  Task<Status> Publish(Bytes data) override {
    {
      std::lock_guard lk(impl_->mu);
      if (closed_) co_return kErrTopicClosed;
    }
    std::shared_ptr<Impl> impl = impl_;
    std::string topic = name_;
    Status st = co_await impl->Publish(std::move(topic), std::move(data));
    co_return st;
  }

  Result<std::shared_ptr<Subscription>> Subscribe() override {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return kErrRouterClosed;
    auto jt = impl_->joined.find(name_);
    if (closed_ || jt == impl_->joined.end()) return kErrTopicClosed;
    auto st = std::make_shared<SubState>(impl_->ex);
    jt->second.subs.push_back(st);
    return std::shared_ptr<Subscription>(std::make_shared<SubscriptionImpl>(impl_, shared_from_this(), st));
  }

  std::vector<p2p::PeerId> ListPeers() const override {
    std::lock_guard lk(impl_->mu);
    auto tp = impl_->topic_peers.find(name_);
    if (tp == impl_->topic_peers.end()) return {};
    return {tp->second.begin(), tp->second.end()};
  }

  Status Close() override { return Leave(/*force=*/false); }

  void Unsubscribe(const std::shared_ptr<SubState>& st) {
    Effects fx;
    {
      std::lock_guard lk(impl_->mu);
      if (st->cancelled) return;
      st->cancelled = true;
      fx.sub_wake.push_back(st);
      if (auto jt = impl_->joined.find(name_); jt != impl_->joined.end()) std::erase(jt->second.subs, st);
    }
    impl_->Apply(fx);
  }

 private:
  Status Leave(bool force) {
    Effects fx;
    {
      std::lock_guard lk(impl_->mu);
      if (closed_) return kErrTopicClosed;
      auto jt = impl_->joined.find(name_);
      if (!force && jt != impl_->joined.end()) {
        for (const auto& s : jt->second.subs)
          if (!s->cancelled) return kErrTopicInUse;
      }
      closed_ = true;
      if (!impl_->closed) impl_->LeaveTopicL(name_, fx);
    }
    impl_->Apply(fx);
    return Ok();
  }

  std::shared_ptr<Impl> impl_;
  const std::string name_;
  bool closed_ = false;  // guarded by impl_->mu
};

void SubscriptionImpl::Cancel() { topic_->Unsubscribe(st_); }

class RouterImpl final : public Router {
 public:
  explicit RouterImpl(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~RouterImpl() override { Close(); }

  Result<std::shared_ptr<Topic>> Join(std::string topic) override {
    auto st = impl_->JoinTopic(topic);
    if (!st) return st.error();
    return std::shared_ptr<Topic>(std::make_shared<TopicImpl>(impl_, std::move(topic)));
  }

  Task<Status> Publish(std::string topic, Bytes data) override {
    std::shared_ptr<Impl> impl = impl_;
    Status st = co_await impl->Publish(std::move(topic), std::move(data));
    co_return st;
  }

  std::vector<p2p::PeerId> ListPeers(std::string_view topic) const override {
    std::lock_guard lk(impl_->mu);
    auto tp = impl_->topic_peers.find(std::string(topic));
    if (tp == impl_->topic_peers.end()) return {};
    return {tp->second.begin(), tp->second.end()};
  }

  std::vector<p2p::PeerId> MeshPeers(std::string_view topic) const override {
    std::lock_guard lk(impl_->mu);
    auto jt = impl_->joined.find(std::string(topic));
    if (jt == impl_->joined.end()) return {};
    return {jt->second.mesh.begin(), jt->second.mesh.end()};
  }

  Counters Stats() const override {
    std::lock_guard lk(impl_->mu);
    return impl_->counters;
  }

  void Close() override { impl_->CloseAll(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

Result<std::unique_ptr<Router>> Router::Create(p2p::Host& host, Config config) {
  if (config.d_lo > config.d || config.d > config.d_hi || config.d == 0)
    return Error::Msg("pubsub: mesh degrees must satisfy 0 < d_lo <= d <= d_hi");
  if (config.history_gossip > config.history_length || config.history_length == 0)
    return Error::Msg("pubsub: history_gossip must not exceed history_length");
  if (config.max_message_size == 0 || config.max_queued_rpcs == 0)
    return Error::Msg("pubsub: limits must be positive");
  if (config.heartbeat_interval <= Duration::zero()) return Error::Msg("pubsub: heartbeat interval must be positive");
  auto impl = std::make_shared<Impl>(host, std::move(config));
  std::weak_ptr<Impl> weak = impl;
  for (std::string_view p : {kMeshsub11, kMeshsub10, kFloodsub}) {
    host.SetStreamHandler(std::string(p), [weak](p2p::Stream s) -> Task<void> {
      auto me = weak.lock();
      if (!me) {
        s.Reset();
        co_return;
      }
      co_await Impl::ServeInbound(std::move(me), std::move(s));
    });
  }
  impl->listener = host.AddPeerListener([weak](const p2p::PeerId& p) {
    if (auto me = weak.lock()) me->OnIdentified(p);
  });
  for (const auto& p : host.Peers()) impl->OnIdentified(p);
  boost::asio::co_spawn(impl->heartbeat_strand, Impl::HeartbeatLoop(impl), p2p::LogFailure{"pubsub heartbeat"});
  return std::unique_ptr<Router>(new RouterImpl(std::move(impl)));
}

}  // namespace kestrune::pubsub
