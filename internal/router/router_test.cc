#include "internal/router/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kestrune::router {
namespace {

class FakeConn : public ConnWriter {
 public:
  Status WriteMessage(std::string message) override {
    if (fail) return Error::Msg("broken pipe");
    written.push_back(std::move(message));
    return Ok();
  }
  Status WriteEnvelope(std::string frame, const protocol::Envelope&, bool is_request) override {
    if (!fail) requests.push_back(is_request);
    return WriteMessage(std::move(frame));
  }
  std::vector<bool> requests;
  void Close() override { closed = true; }
  std::vector<std::string> written;
  bool fail = false;
  bool closed = false;
};

protocol::Envelope Env(std::string to, std::string id = "m1") {
  protocol::Envelope e;
  e.id = std::move(id);
  e.from = "sender";
  e.to = std::move(to);
  e.ts = 5;
  return e;
}

struct Stored {
  protocol::Envelope env;
  bool is_request;
};

class RouterTest : public ::testing::Test {
 protected:
  void WithMailbox() {
    router_.SetStore([this](const protocol::Envelope& e, bool req) -> Status {
      stored_.push_back({e, req});
      return Ok();
    });
  }
  // RouteTagged to completion.
  Status Tagged(const protocol::Envelope& env, bool is_request) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, router_.RouteTagged(env, is_request), boost::asio::use_future);
    io.run();
    return fut.get();
  }
  ManualClock clock_;
  Router router_{clock_};
  std::vector<Stored> stored_;
};

TEST_F(RouterTest, NewerConnectionWinsAndOldOneCannotUnregisterIt) {
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>();
  router_.Register("K", a, "1.2.3.4:1");
  router_.Register("K", b, "1.2.3.4:2");
  EXPECT_TRUE(router_.WriteTo("K", "x"));
  EXPECT_TRUE(a->written.empty());
  EXPECT_EQ(b->written, std::vector<std::string>{"x"});
  EXPECT_FALSE(a->closed);

  router_.Unregister("K", a.get());
  ASSERT_EQ(router_.OnlineClients().size(), 1u);
  EXPECT_EQ(router_.OnlineClients()[0].ip, "1.2.3.4:2");
  EXPECT_EQ(router_.OnlineClients()[0].connected_at_ms, clock_.UnixMillis());
}

class RecordingPresence : public Presence {
 public:
  void Online(const std::string& k) override { events.push_back("+" + k); }
  void Offline(const std::string& k) override { events.push_back("-" + k); }
  std::vector<std::string> events;
};

TEST_F(RouterTest, PresenceHearsEveryArrivalAndDeparture) {
  RecordingPresence presence;
  router_.SetPresence(&presence);
  auto a = std::make_shared<FakeConn>(), b = std::make_shared<FakeConn>();
  router_.Register("K", a, "ip");
  router_.Register("K", b, "ip");
  // The older connection's end is still reported, though K stays connected.
  router_.Unregister("K", a.get());
  EXPECT_TRUE(router_.Kick("K"));
  EXPECT_FALSE(router_.Kick("K"));
  router_.Register("L", a, "ip");
  a->fail = true;
  EXPECT_FALSE(router_.WriteTo("L", "x"));  // a failed write unregisters
  EXPECT_EQ(presence.events, (std::vector<std::string>{"+K", "+K", "-K", "-K", "+L", "-L"}));
}

TEST_F(RouterTest, KickClosesAndForgets) {
  WithMailbox();
  auto a = std::make_shared<FakeConn>();
  router_.Register("K", a, "ip");
  EXPECT_TRUE(router_.Kick("K"));
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(router_.Kick("K"));
  ASSERT_TRUE(Tagged(Env("K"), false));
  EXPECT_EQ(stored_.size(), 1u);
  EXPECT_TRUE(a->written.empty());
}

TEST_F(RouterTest, LiveDeliveryFallsBackToTheMailboxAndCounts) {
  auto without_store = router_.RouteLocal(Env("nobody"), false);
  ASSERT_FALSE(without_store);
  EXPECT_EQ(without_store.error().Text(), "recipient offline and no store configured");

  WithMailbox();
  auto live = std::make_shared<FakeConn>();
  router_.Register("L", live, "ip");
  ASSERT_TRUE(Tagged(Env("L"), false));
  ASSERT_EQ(live->written.size(), 1u);
  EXPECT_EQ(live->written[0],
            R"({"type":"deliver_message","payload":{"id":"m1","from":"sender","to":"L","payload":null,"ts":5}})");

  ASSERT_TRUE(Tagged(Env("offline", "r1"), true));
  live->fail = true;  // the reader vanished: the envelope goes to the mailbox instead
  ASSERT_TRUE(Tagged(Env("L", "m2"), false));
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_TRUE(stored_[0].is_request);
  EXPECT_EQ(stored_[1].env.id, "m2");
  EXPECT_TRUE(router_.OnlineClients().empty());

  auto m = router_.Metrics();
  EXPECT_EQ(m.delivered_live, 1u);
  EXPECT_EQ(m.queued_offline, 2u);
  EXPECT_FALSE(router_.DeliverIfOnline(Env("L")));
}

// Every envelope stored for an offline user starts one wake-up; live
// deliveries and failed stores start none.
TEST_F(RouterTest, StoredEnvelopesWakeTheirRecipient) {
  std::vector<std::string> woken;
  router_.SetPush([&](const std::string& key) { woken.push_back(key); });
  bool fail_store = false;
  router_.SetStore([&](const protocol::Envelope&, bool) -> Status {
    return fail_store ? Status(Error::Msg("disk full")) : Ok();
  });
  auto live = std::make_shared<FakeConn>();
  router_.Register("L", live, "ip");
  ASSERT_TRUE(Tagged(Env("L"), false));
  ASSERT_TRUE(Tagged(Env("off", "a"), false));
  ASSERT_TRUE(router_.RouteLocal(Env("off", "b"), true));
  fail_store = true;
  EXPECT_FALSE(router_.RouteLocal(Env("off", "c"), false));
  EXPECT_EQ(woken, (std::vector<std::string>{"off", "off"}));
}

// The live half alone never touches the mailbox: whatever it cannot deliver
// is left to the caller.
TEST_F(RouterTest, TryDeliverLiveDeliversOrLeavesItToTheCaller) {
  WithMailbox();
  auto live = std::make_shared<FakeConn>();
  router_.Register("L", live, "ip");
  EXPECT_FALSE(router_.TryDeliverLive(Env("offline")));
  EXPECT_TRUE(router_.TryDeliverLive(Env("L")));
  EXPECT_EQ(live->written.size(), 1u);
  live->fail = true;
  EXPECT_FALSE(router_.TryDeliverLive(Env("L", "m2")));
  EXPECT_TRUE(router_.OnlineClients().empty()) << "a failing connection is unregistered";
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(router_.Metrics().delivered_live, 1u);
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
}

// A connection that closed with routed envelopes still queued hands them
// back: they go to a newer connection of the recipient when there is one,
// otherwise into the mailbox with their request flag, in order.
TEST_F(RouterTest, RequeuedEnvelopesAreRoutedAgainInOrder) {
  WithMailbox();
  auto old_conn = std::make_shared<FakeConn>();
  router_.Register("L", old_conn, "ip");
  ASSERT_TRUE(router_.TryDeliverLive(Env("L", "a"), true));
  ASSERT_TRUE(router_.TryDeliverLive(Env("L", "b"), false));
  EXPECT_EQ(old_conn->requests, (std::vector<bool>{true, false}));
  std::vector<UnsentEnvelope> unsent;
  for (size_t i = 0; i < old_conn->written.size(); ++i) unsent.push_back({old_conn->written[i], old_conn->requests[i]});

  old_conn->fail = true;  // closed
  router_.Requeue(unsent);
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(stored_[0].env.id, "a");
  EXPECT_TRUE(stored_[0].is_request);
  EXPECT_EQ(stored_[1].env.id, "b");
  EXPECT_FALSE(stored_[1].is_request);
  EXPECT_EQ(router_.Metrics().delivered_live, 0u);
  EXPECT_EQ(router_.Metrics().queued_offline, 2u);

  auto newer = std::make_shared<FakeConn>();
  router_.Register("L", newer, "ip");
  router_.Requeue({unsent[1]});
  EXPECT_EQ(newer->written, std::vector<std::string>{unsent[1].frame});
  EXPECT_EQ(stored_.size(), 2u);
}

// A live hand-over from another node is a live delivery like any other:
// counted when written, so that handing it back when the connection fails
// leaves the count where it was instead of taking it below zero.
TEST_F(RouterTest, HandOversFromOtherNodesCountLikeEveryLiveDelivery) {
  WithMailbox();
  auto conn = std::make_shared<FakeConn>();
  router_.Register("L", conn, "ip");
  ASSERT_TRUE(router_.DeliverIfOnline(Env("L", "a")));
  EXPECT_EQ(router_.Metrics().delivered_live, 1u);
  router_.Unregister("L", conn.get());
  router_.Requeue({{conn->written[0], false}});
  EXPECT_EQ(router_.Metrics().delivered_live, 0u);
  EXPECT_EQ(router_.Metrics().queued_offline, 1u);
  EXPECT_FALSE(router_.DeliverIfOnline(Env("L", "b")));
  EXPECT_EQ(router_.Metrics().delivered_live, 0u);
}

// Envelopes handed back were already acknowledged to their senders: they go
// to the hand-back mailbox, which takes them even when the ordinary one
// refuses new envelopes for want of room.
TEST_F(RouterTest, HandedBackEnvelopesUseTheirOwnMailbox) {
  const ErrorId kFull{"storage_full"};
  router_.SetStore([&](const protocol::Envelope&, bool) -> Status { return kFull; });
  std::vector<Stored> kept;
  router_.SetHandBackStore([&](const protocol::Envelope& e, bool req) -> Status {
    kept.push_back({e, req});
    return Ok();
  });
  auto conn = std::make_shared<FakeConn>();
  router_.Register("L", conn, "ip");
  ASSERT_TRUE(router_.TryDeliverLive(Env("L", "a"), true));
  router_.Unregister("L", conn.get());
  router_.Requeue({{conn->written[0], true}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].env.id, "a");
  EXPECT_TRUE(kept[0].is_request);
  EXPECT_EQ(router_.Metrics().queued_offline, 1u);
  EXPECT_TRUE(router_.RouteLocal(Env("L", "b"), false).error().Is(kFull));
}

TEST_F(RouterTest, MailboxErrorsReachTheCaller) {
  router_.SetStore([](const protocol::Envelope&, bool) -> Status { return Error::Msg("disk full"); });
  auto st = Tagged(Env("K"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_EQ(router_.Metrics().queued_offline, 0u);
}

// With an asynchronous mailbox the coroutine operations store through it,
// counting and waking as the blocking one does, and its errors reach the
// caller; RouteLocal and Requeue (threads that may wait) keep the blocking
// one.
TEST_F(RouterTest, CoroutinesStoreThroughTheAsynchronousMailbox) {
  WithMailbox();
  std::vector<std::string> woken;
  router_.SetPush([&](const std::string& key) { woken.push_back(key); });
  std::vector<Stored> awaited;
  bool fail = false;
  router_.SetStoreAsync([&](const protocol::Envelope& e, bool req) -> Task<Status> {
    if (fail) co_return Error::Msg("disk full");
    awaited.push_back({e, req});
    co_return Ok();
  });
  ASSERT_TRUE(Tagged(Env("off", "a"), true));
  ASSERT_TRUE(router_.RouteLocal(Env("off", "b"), false));
  fail = true;
  auto st = Tagged(Env("off", "c"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  ASSERT_EQ(awaited.size(), 1u);
  EXPECT_EQ(awaited[0].env.id, "a");
  EXPECT_TRUE(awaited[0].is_request);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_EQ(stored_[0].env.id, "b");
  EXPECT_EQ(router_.Metrics().queued_offline, 2u);
  EXPECT_EQ(woken, (std::vector<std::string>{"off", "off"}));
}

class FakeFederation : public Federation {
 public:
  Task<Result<bool>> Deliver(const protocol::Envelope& env, bool) override {
    offered.push_back(env.id);
    // GCC 12 returns a stale value from `co_return answer;` (a data
    // member): coroutines return locals.
    Result<bool> r = answer;
    co_return r;
  }
  Result<bool> answer = true;
  std::vector<std::string> offered;
};

// Only recipients not connected here are offered to other nodes; what the
// federation does not take (or fails on) stays with this node.
TEST_F(RouterTest, FederationIsOfferedOnlyUnconnectedRecipients) {
  WithMailbox();
  FakeFederation fed;
  router_.SetFederation(&fed);
  auto live = std::make_shared<FakeConn>();
  router_.Register("L", live, "ip");
  ASSERT_TRUE(Tagged(Env("L", "live"), false));
  EXPECT_TRUE(fed.offered.empty());
  EXPECT_EQ(live->written.size(), 1u);

  ASSERT_TRUE(Tagged(Env("away", "taken"), false));
  EXPECT_TRUE(stored_.empty()) << "delivered elsewhere: no local copy";

  fed.answer = false;
  ASSERT_TRUE(Tagged(Env("away", "declined"), true));
  fed.answer = Error::Msg("no route");
  ASSERT_TRUE(Tagged(Env("away", "failed"), false));
  EXPECT_EQ(fed.offered, (std::vector<std::string>{"taken", "declined", "failed"}));
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(stored_[0].env.id, "declined");
  EXPECT_TRUE(stored_[0].is_request);
  EXPECT_EQ(stored_[1].env.id, "failed");
}

}  // namespace
}  // namespace kestrune::router
