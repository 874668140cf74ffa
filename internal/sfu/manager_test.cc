// Rooms forwarding between in-process WebRTC peers: what a receiver gets is
// the sender's packet on the receiver's own section (SSRC, payload type and
// MID of that section, payload and sequence untouched); key-frame requests
// go back to the sender under its own SSRC; sender reports go on under the
// receiver's SSRC; a leaver's tracks stop.
#include "internal/sfu/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "internal/groups/store.h"
#include "lib/base/test_dir.h"
#include "lib/kv/kv.h"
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

  void PublishGroup(const std::vector<const Identity*>& members) {
    const Identity& creator = *members.front();
    std::string list;
    for (const Identity* m : members) {
      list += fmt::format(R"({}{{"pub_key":"{}","role":"MEMBER","added_at_ms":1,"added_by_pub_key":"{}"}})",
                          list.empty() ? "" : ",", m->key, creator.key);
    }
    const std::string snap = fmt::format(
        R"({{"group_id":"g","name":"G","created_at_ms":1,"created_by_pub_key":"{}","version":0,"members":[{}],)"
        R"("signed_by_admin_pub_key":"{}","signed_at_ms":2}})",
        creator.key, list, creator.key);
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

}  // namespace
}  // namespace kestrune::sfu
