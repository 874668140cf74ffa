// Rooms forwarding between in-process WebRTC peers: what a receiver gets is
// the sender's packet on the receiver's own section (SSRC, payload type and
// MID of that section, payload and sequence untouched); key-frame requests
// go back to the sender under its own SSRC; sender reports go on under the
// receiver's SSRC; a leaver's tracks stop. The seats: a key's calls and the
// node's participants held to their limits under racing joins, and every
// way out of a join or a call giving its seats back.
#include "internal/sfu/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "internal/groups/store.h"
#include "lib/base/test_dir.h"
#include "lib/base/test_wait.h"
#include "lib/kv/kv.h"
#include "lib/limits/refusals.h"
#include "lib/webrtc/rtp.h"
#include "tests/support/webrtc_peer.h"
#include "tests/support/ws_client.h"

namespace kestrune::sfu {
namespace {

using namespace std::chrono_literals;
using testing::Identity;
using testing::WebRtcPeer;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kv::Db::Open(dir_.Path() + "/groups.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto store = groups::Store::New(*db_);
    ASSERT_TRUE(store);
    groups_ = std::move(*store);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto m = Manager::New(groups_.get(), {io_.get_executor(), {boost::asio::ip::make_address("127.0.0.1")}});
    ASSERT_TRUE(m);
    manager_ = std::move(*m);
  }
  void TearDown() override {
    manager_->Close();
    manager_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Replaces the manager by one holding at most `max_participants`,
  // announcing `addresses`, whose transports lapse after `consent`.
  void Remake(size_t max_participants,
              std::vector<boost::asio::ip::address> addresses = {boost::asio::ip::make_address("127.0.0.1")},
              std::chrono::milliseconds consent = webrtc::kConsentLifetime) {
    manager_->Close();
    Manager::Config config{io_.get_executor(), std::move(addresses)};
    config.max_participants = max_participants;
    config.consent_lifetime = consent;
    auto m = Manager::New(groups_.get(), std::move(config));
    ASSERT_TRUE(m);
    manager_ = std::move(*m);
  }

  void PublishGroup(const std::vector<const Identity*>& members, const std::string& id = "g") {
    const Identity& creator = *members.front();
    std::string list;
    for (const Identity* m : members) {
      list += fmt::format(R"({}{{"pub_key":"{}","role":"MEMBER","added_at_ms":1,"added_by_pub_key":"{}"}})",
                          list.empty() ? "" : ",", m->key, creator.key);
    }
    const std::string snap = fmt::format(
        R"({{"group_id":"{}","name":"G","created_at_ms":1,"created_by_pub_key":"{}","version":0,"members":[{}],)"
        R"("signed_by_admin_pub_key":"{}","signed_at_ms":2}})",
        id, creator.key, list, creator.key);
    ASSERT_TRUE(groups_->Put(snap, Base64UrlEncode(AsBytes(creator.Sign(snap)))));
  }

  // Joins and connects; returns the answer's SSRC per section.
  void Join(const Identity& id, WebRtcPeer& peer) {
    auto joined = manager_->Join("call", "g", id.key, peer.Offer());
    ASSERT_TRUE(joined) << joined.error().Text();
    ASSERT_TRUE(peer.SetAnswer(joined->answer));
    ASSERT_TRUE(peer.Connect());
  }

  testing::TempDir dir_;
  std::unique_ptr<kv::Db> db_;
  std::unique_ptr<groups::Store> groups_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<Manager> manager_;
};

// The next RTP (or RTCP when `rtcp`) packet the peer decrypts.
std::optional<Bytes> NextOf(WebRtcPeer& p, bool rtcp, std::chrono::milliseconds within = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto packet = p.Receive(200ms);
    if (packet && packet->rtcp == rtcp) return packet->data;
  }
  return std::nullopt;
}

TEST_F(ManagerTest, ForwardsOnTheReceiversSectionsAndRoutesFeedbackBack) {
  const Identity a = Identity::Generate(), b = Identity::Generate();
  PublishGroup({&a, &b});
  WebRtcPeer pa, pb;
  Join(a, pa);
  Join(b, pb);
  if (HasFatalFailure()) return;
  // B joined second: its answer names A's audio and video on its sections
  // 0 and 1 (mids "0", "1").
  const auto& ssrcs = pb.GetRemote().section_ssrcs;
  ASSERT_GE(ssrcs.size(), 2u);
  ASSERT_EQ(ssrcs[0].size(), 1u);
  ASSERT_EQ(ssrcs[1].size(), 1u);
  const uint32_t a_video_at_b = ssrcs[1][0];

  struct Case {
    uint8_t pt;
    uint32_t ssrc;
    uint32_t expect_ssrc;
    const char* mid;
  };
  for (const Case& c : {Case{WebRtcPeer::kOpusPayloadType, pa.AudioSsrc(), ssrcs[0][0], "0"},
                        Case{WebRtcPeer::kVp8PayloadType, pa.VideoSsrc(), a_video_at_b, "1"}}) {
    Bytes sent;
    std::optional<Bytes> got;
    // Each try a packet of its own: the node drops a replayed one.
    for (uint16_t seq = 4242; seq < 4245 && !got; ++seq) {
      sent = WebRtcPeer::MakeRtp(c.pt, seq, 90000, c.ssrc, 160);
      ASSERT_TRUE(pa.SendRtp(sent));
      got = NextOf(pb, false, 1s);
    }
    ASSERT_TRUE(got) << int{c.pt};
    auto rtp = webrtc::ParseRtp(*got, WebRtcPeer::kMidExtensionId);
    ASSERT_TRUE(rtp);
    EXPECT_EQ(rtp->ssrc, c.expect_ssrc);
    EXPECT_EQ(rtp->payload_type, c.pt);
    EXPECT_EQ(rtp->mid, c.mid);
    EXPECT_EQ(rtp->sequence, (sent[2] << 8) | sent[3]);
    EXPECT_EQ(Bytes(got->begin() + rtp->payload_offset, got->end()), Bytes(sent.begin() + 12, sent.end()));
  }

  // B asks for a key frame of A's video: A is asked under its own SSRC.
  Bytes pli;
  webrtc::AppendPli(pli, 0x0B0B0B0B, a_video_at_b);
  ASSERT_TRUE(pb.SendRtcp(pli));
  bool asked = false;
  for (int i = 0; i < 10 && !asked; ++i) {
    auto got = NextOf(pa, true, 500ms);
    if (!got) continue;
    auto packets = webrtc::ParseRtcp(*got);
    ASSERT_TRUE(packets);
    for (const auto& p : *packets) {
      for (const auto& req : webrtc::ParseKeyFrameRequests(p)) asked = asked || req.media_ssrc == pa.VideoSsrc();
    }
  }
  EXPECT_TRUE(asked) << "no PLI for A's video reached A";

  // A's sender report reaches B under B's SSRC for that track.
  Bytes sr;
  webrtc::AppendSenderReport(sr, {pa.VideoSsrc(), 0x1111222233334444ull, 90000, 5, 800});
  ASSERT_TRUE(pa.SendRtcp(sr));
  bool reported = false;
  for (int i = 0; i < 10 && !reported; ++i) {
    auto got = NextOf(pb, true, 500ms);
    if (!got) continue;
    auto packets = webrtc::ParseRtcp(*got);
    ASSERT_TRUE(packets);
    for (const auto& p : *packets) {
      auto r = webrtc::ParseSenderReport(p);
      reported = reported || (r && r->ssrc == a_video_at_b && r->ntp == 0x1111222233334444ull);
    }
  }
  EXPECT_TRUE(reported);

  // Once A has left, nothing of A reaches B.
  manager_->Leave("call", a.key);
  EXPECT_EQ(manager_->RoomMembers("call"), std::vector<std::string>{b.key});
  pa.SendRtp(WebRtcPeer::MakeRtp(WebRtcPeer::kOpusPayloadType, 1, 1, pa.AudioSsrc(), 160));
  EXPECT_FALSE(NextOf(pb, false, 500ms));
}

// A receiver with no free section of a kind gets no track of that kind; a
// third member with a receive-only pair gets both others' tracks.
TEST_F(ManagerTest, TracksNeedAFreeSectionOfTheirKind) {
  const Identity a = Identity::Generate(), b = Identity::Generate(), c = Identity::Generate();
  PublishGroup({&a, &b, &c});
  WebRtcPeer pa, pb, pc({.receive_pairs = 1});
  Join(a, pa);
  Join(b, pb);
  Join(c, pc);
  if (HasFatalFailure()) return;
  // C's answer names A's and B's tracks: four sections with an SSRC.
  size_t named = 0;
  for (const auto& s : pc.GetRemote().section_ssrcs) named += s.empty() ? 0 : 1;
  EXPECT_EQ(named, 4u);
  // A has only its sendrecv pair, taken by B: C's audio does not reach A.
  const Bytes sent = WebRtcPeer::MakeRtp(WebRtcPeer::kOpusPayloadType, 7, 7, pc.AudioSsrc(), 160);
  for (int i = 0; i < 5; ++i) pc.SendRtp(sent);
  bool from_c = false;
  while (auto got = NextOf(pa, false, 500ms)) {
    auto rtp = webrtc::ParseRtp(*got, 0);
    from_c = from_c || (rtp && rtp->sequence == 7);
  }
  EXPECT_FALSE(from_c);
}

const boost::asio::ip::address kLoopback = boost::asio::ip::make_address("127.0.0.1");

// What a join came to: "joined" or the error's text.
std::string Outcome(const Result<Manager::Joined>& joined) { return joined ? "joined" : joined.error().Text(); }

// Runs join(i) for i < n on n threads released together; their outcomes.
std::vector<std::string> RaceJoins(int n, const std::function<Result<Manager::Joined>(int)>& join) {
  std::vector<std::string> outcomes(n);
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = Outcome(join(i));
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

// One key flooding joins of fresh calls of its own group, several at once
// as from several sessions: two get in, the rest are refused before any
// socket or room is made for them, and a leave lets the next call in.
TEST_F(ManagerTest, AKeyIsInTwoCallsAtOnceHoweverItsJoinsRace) {
  const Identity a = Identity::Generate();
  PublishGroup({&a});
  const uint64_t refused_before = limits::RefusedCount(limits::Refusal::kSfuCallsPerKey);
  constexpr int kJoins = 8;
  std::vector<std::string> offers;
  for (int i = 0; i < kJoins; ++i) offers.push_back(WebRtcPeer().Offer());
  const std::vector<std::string> outcomes =
      RaceJoins(kJoins, [&](int i) { return manager_->Join(fmt::format("call-{}", i), "g", a.key, offers[i]); });
  std::vector<std::string> in;
  for (int i = 0; i < kJoins; ++i) {
    if (outcomes[i] == "joined") in.push_back(fmt::format("call-{}", i));
  }
  ASSERT_EQ(in.size(), kMaxCallsPerKey) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kErrTooManyCalls.text), kJoins - 2)
      << ::testing::PrintToString(outcomes);
  EXPECT_EQ(limits::RefusedCount(limits::Refusal::kSfuCallsPerKey) - refused_before, uint64_t{kJoins - 2});
  EXPECT_EQ(manager_->Rooms(), 2u) << "a refused join left a room behind";

  manager_->Leave(in[0], a.key);
  EXPECT_EQ(Outcome(manager_->Join("next", "g", a.key, WebRtcPeer().Offer())), "joined");
  EXPECT_EQ(Outcome(manager_->Join("one-more", "g", a.key, WebRtcPeer().Offer())), kErrTooManyCalls.text);
  // Joining a call it is in already is not counted as another call.
  EXPECT_EQ(Outcome(manager_->Join("next", "g", a.key, WebRtcPeer().Offer())), kErrAlreadyInRoom.text);
}

// The node-wide count over every call and key, under racing joins of many
// keys; a leave frees a seat for someone else.
TEST_F(ManagerTest, TheNodeHoldsItsMostParticipantsOverEveryCall) {
  Remake(3);
  if (HasFatalFailure()) return;
  constexpr int kKeys = 6;
  std::vector<Identity> ids;
  std::vector<const Identity*> members;
  std::vector<std::string> offers;
  for (int i = 0; i < kKeys; ++i) {
    ids.push_back(Identity::Generate());
    offers.push_back(WebRtcPeer().Offer());
  }
  for (const Identity& id : ids) members.push_back(&id);
  PublishGroup(members);
  const uint64_t refused_before = limits::RefusedCount(limits::Refusal::kSfuParticipants);
  const std::vector<std::string> outcomes = RaceJoins(
      kKeys, [&](int i) { return manager_->Join(fmt::format("call-{}", i % 2), "g", ids[i].key, offers[i]); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "joined"), 3) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kErrSfuFull.text), 3) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(limits::RefusedCount(limits::Refusal::kSfuParticipants) - refused_before, 3u);
  EXPECT_EQ(manager_->Participants(), 3u);

  const int inside = static_cast<int>(std::find(outcomes.begin(), outcomes.end(), "joined") - outcomes.begin());
  const int outside = static_cast<int>(std::find(outcomes.begin(), outcomes.end(), kErrSfuFull.text) - outcomes.begin());
  ASSERT_LT(inside, kKeys);
  ASSERT_LT(outside, kKeys);
  manager_->Leave(fmt::format("call-{}", inside % 2), ids[inside].key);
  EXPECT_EQ(Outcome(manager_->Join("call-0", "g", ids[outside].key, WebRtcPeer().Offer())), "joined");
  EXPECT_EQ(Outcome(manager_->Join("call-1", "g", ids[inside].key, WebRtcPeer().Offer())), kErrSfuFull.text);
}

// A join refused or failing after its seats were taken gives them back:
// repeated far beyond the key's two calls it still gets its own reason,
// and afterwards the key fills its two calls and the node its last seats.
TEST_F(ManagerTest, AFailedJoinHoldsNoSeat) {
  Remake(10);
  if (HasFatalFailure()) return;
  std::vector<Identity> ids;
  std::vector<const Identity*> members;
  for (int i = 0; i < 9; ++i) ids.push_back(Identity::Generate());
  for (const Identity& id : ids) members.push_back(&id);
  PublishGroup(members);
  const Identity& late = ids[8];
  PublishGroup({&late}, "h");
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(Outcome(manager_->Join("full", "g", ids[i].key, WebRtcPeer().Offer())), "joined") << i;
  }
  const uint64_t room_full_before = limits::RefusedCount(limits::Refusal::kSfuRoomFull);
  struct Case {
    const char* what;
    const char* group;
    ErrorId want;
  };
  for (const Case& c : {Case{"the room is full", "g", kErrRoomFull},
                        Case{"the call belongs to another group", "h", kErrNotInGroup}}) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Outcome(manager_->Join("full", c.group, late.key, WebRtcPeer().Offer())), c.want.text) << c.what;
    }
  }
  EXPECT_EQ(limits::RefusedCount(limits::Refusal::kSfuRoomFull) - room_full_before, 4u);
  EXPECT_EQ(Outcome(manager_->Join("free-1", "g", late.key, WebRtcPeer().Offer())), "joined");
  EXPECT_EQ(Outcome(manager_->Join("free-2", "g", late.key, WebRtcPeer().Offer())), "joined");
  EXPECT_EQ(manager_->Participants(), 10u);

  // The transport fails after every check passed: no seat, no room stays.
  Remake(1, {});
  if (HasFatalFailure()) return;
  for (int i = 0; i < 4; ++i) {
    const std::string got = Outcome(manager_->Join("call", "g", late.key, WebRtcPeer().Offer()));
    for (ErrorId seat : {kErrAlreadyInRoom, kErrTooManyCalls, kErrSfuFull}) EXPECT_NE(got, seat.text);
  }
  EXPECT_EQ(manager_->Rooms(), 0u);
  EXPECT_EQ(manager_->Participants(), 0u);
}

// Every way a participant goes frees its socket, its key's call and its
// node seat: a leave, a hang-up (DTLS close_notify), consent lapsing after
// the browser went silent, and a browser that never checked at all.
// The port of the first host candidate in an answer.
uint16_t CandidatePort(const std::string& sdp) {
  const size_t typ = sdp.find(" typ host");
  if (typ == std::string::npos) return 0;
  const size_t space = sdp.rfind(' ', typ - 1);
  return static_cast<uint16_t>(std::stoi(sdp.substr(space + 1, typ - space - 1)));
}

TEST_F(ManagerTest, EveryWayOutOfACallGivesItsSeatsBack) {
  Remake(1, {kLoopback}, 2s);
  if (HasFatalFailure()) return;
  const Identity a = Identity::Generate(), b = Identity::Generate();
  PublishGroup({&a, &b});
  struct Case {
    const char* what;
    bool connect;
    std::function<void(WebRtcPeer&)> go;
    bool checking;  // the browser goes on checking (keeping consent) while we wait
  };
  const Case cases[] = {
      {"leave", true, [&](WebRtcPeer&) { manager_->Leave("call", a.key); }, true},
      {"hang-up", true, [](WebRtcPeer& p) { p.Hangup(); }, true},
      {"silent after connecting", true, [](WebRtcPeer&) {}, false},
      {"never checked", false, [](WebRtcPeer&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebRtcPeer peer;
    auto joined = manager_->Join("call", "g", a.key, peer.Offer());
    ASSERT_TRUE(joined) << joined.error().Text();
    ASSERT_TRUE(peer.SetAnswer(joined->answer));
    const uint16_t port = CandidatePort(joined->answer);
    EXPECT_TRUE(manager_->HoldsPort(port)) << port;
    if (c.connect) {
      ASSERT_TRUE(peer.Connect());
    }
    EXPECT_EQ(Outcome(manager_->Join("other", "g", b.key, WebRtcPeer().Offer())), kErrSfuFull.text);
    c.go(peer);
    ASSERT_TRUE(testing::WaitFor([&] {
      if (c.checking) (void)peer.Check(50ms);
      return manager_->Participants() == 0 && manager_->Rooms() == 0;
    })) << "still in the call";
    EXPECT_FALSE(manager_->HoldsPort(port));
    // Its socket is closed: a check gets no answer.
    if (c.connect) {
      EXPECT_FALSE(peer.Check(300ms));
    }
    EXPECT_EQ(Outcome(manager_->Join("other", "g", b.key, WebRtcPeer().Offer())), "joined");
    manager_->Leave("other", b.key);
    EXPECT_EQ(Outcome(manager_->Join("call", "g", a.key, WebRtcPeer().Offer())), "joined");
    manager_->Leave("call", a.key);
  }
}

}  // namespace
}  // namespace kestrune::sfu
