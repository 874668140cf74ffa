// A Connection on its own io_context thread against the in-process browser
// peer: ICE, DTLS and SRTP end to end over loopback, what it drops (and
// counts) without losing the session, and its receiver reports.
#include "lib/webrtc/connection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/webrtc/rtp.h"
#include "lib/webrtc/srtp.h"
#include "tests/support/turn_client.h"
#include "tests/support/webrtc_peer.h"

namespace kestrune::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::WebRtcPeer;
using Counter = std::atomic<uint64_t> ConnectionStats::*;

// One context serves every test in the process, made on first use, so all the connections present
// the same fingerprint.
std::shared_ptr<DtlsContext> Context() {
  static std::shared_ptr<DtlsContext> ctx = [] {
    auto c = DtlsContext::Create();
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }();
  return ctx;
}

const boost::asio::ip::address kLoopback = boost::asio::ip::make_address("127.0.0.1");

// The connection's handlers run on io_thread_ and the tests on their own thread; they meet in the
// two queues, which mu_ guards.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(peer_.Fingerprint()); }

  void TearDown() override {
    // The order matters. Close ends the read and tick loops, dropping the work guard lets run()
    // return once they are gone, and the join makes sure no handler still uses the fixture when
    // its members are destroyed. After a failed Open there is neither connection nor thread, hence
    // the checks.
    if (conn_) conn_->Close();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  void Connect() {
    auto s = peer_.Connect();
    ASSERT_TRUE(s) << s.error().Text();
    // The peer may finish its handshake before the server's side is marked connected, so this
    // polls for up to 100 * 10 ms, one second. A failed ASSERT leaves only this helper, which is
    // why the tests look at HasFatalFailure after calling it.
    for (int i = 0; i < 100 && !conn_->Connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(conn_->Connected());
  }

  void Open(std::string remote_fingerprint) {
    auto made =
        Connection::Create(io_.get_executor(), Context(), {{kLoopback}, peer_.Ufrag(), std::move(remote_fingerprint)});
    ASSERT_TRUE(made) << made.error().Text();
    conn_ = *made;
    Connection::Handlers h;
    // The span points into the receive buffer, which the next datagram overwrites, so the queue
    // gets a copy.
    h.on_rtp = [this](std::span<uint8_t> p) { Push(rtp_, Bytes(p.begin(), p.end())); };
    h.on_rtcp = [this](ByteView p) { Push(rtcp_, Bytes(p.begin(), p.end())); };
    conn_->Start(std::move(h));
    // Start has only queued the two loops; nothing is read until this thread runs the context.
    io_thread_ = std::thread([this] { io_.run(); });
    peer_.SetRemote(
        {conn_->LocalUfrag(), conn_->LocalPwd(), conn_->LocalFingerprint(), {kLoopback, conn_->Port()}, {}});
  }

  void Push(std::deque<Bytes>& q, Bytes b) {
    std::lock_guard lock(mu_);
    q.push_back(std::move(b));
    cv_.notify_all();
  }
  // The next packet a handler got, nothing within `timeout`.
  std::optional<Bytes> Pop(std::deque<Bytes>& q, std::chrono::milliseconds timeout = 2s) {
    // The wait releases mu_, so a handler can push meanwhile. The predicate also covers a packet
    // that was queued before the call.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !q.empty(); })) return std::nullopt;
    Bytes b = std::move(q.front());
    q.pop_front();
    return b;
  }

  // Waits until `counter` reaches `want`; false when it did not in time.
  bool Reaches(Counter counter, uint64_t want, std::chrono::milliseconds timeout = 2s) {
    // The target is a total since the connection was made, not an increase, so callers must reckon
    // with what earlier steps counted.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((conn_->Stats().*counter).load() < want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Each call takes the next sequence number, so a packet is a replay only when a test sends the
  // same bytes twice.
  Bytes NextRtp() {
    const uint16_t seq = seq_++;
    return WebRtcPeer::MakeRtp(111, seq, 960u * seq, peer_.AudioSsrc(), 100);
  }

  // A fresh packet from the peer reaches on_rtp as it was sent.
  void ExpectRtpGetsThrough() {
    const Bytes packet = NextRtp();
    ASSERT_TRUE(peer_.SendRtp(packet));
    // Pop returns the oldest packet, so the queue has to be empty on entry: a leftover from an
    // earlier step would fail the comparison.
    auto got = Pop(rtp_);
    ASSERT_TRUE(got) << "no RTP delivered";
    EXPECT_EQ(*got, packet);
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while nothing is pending. It is built from io_, which therefore has
  // to be declared first.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::thread io_thread_;
  WebRtcPeer peer_;
  std::shared_ptr<Connection> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> rtp_, rtcp_;
  uint16_t seq_ = 1000;
};

TEST_F(ConnectionTest, CarriesSrtpBothWaysOnceIceAndDtlsAreDone) {
  // Nothing can be sent before the handshake.
  Bytes early = NextRtp();
  // Taken before the resize, because SendRtp needs the length of the packet without the spare
  // trailer room.
  const size_t early_len = early.size();
  early.resize(early_len + kSrtpMaxTrailer);
  EXPECT_FALSE(conn_->SendRtp(early, early_len));
  EXPECT_EQ(conn_->Stats().send_dropped.load(), 1u);

  Connect();
  if (HasFatalFailure()) return;

  ExpectRtpGetsThrough();
  // RTCP from the peer comes out whole on its own handler.
  Bytes sr;
  AppendSenderReport(sr, {peer_.AudioSsrc(), 0x0123456789abcdefULL, 4242, 10, 1000});
  ASSERT_TRUE(peer_.SendRtcp(sr));
  auto got_sr = Pop(rtcp_);
  ASSERT_TRUE(got_sr);
  EXPECT_EQ(*got_sr, sr);

  // And the other way: protected with the server's key, opened by the peer.
  const Bytes down = WebRtcPeer::MakeRtp(96, 7, 90000, 0x5eed, 900);
  // SendRtp encrypts in place, so it works on a copy and `down` stays plain for the comparison.
  Bytes buf = down;
  buf.resize(down.size() + kSrtpMaxTrailer);
  ASSERT_TRUE(conn_->SendRtp(buf, down.size()));
  std::optional<WebRtcPeer::Packet> got;
  // The server has received RTP by now and may slip in a receiver report, so RTCP is skipped until
  // media comes or the wait runs out.
  while ((got = peer_.Receive(2s)) && got->rtcp) {
  }
  ASSERT_TRUE(got) << "nothing reached the peer";
  EXPECT_EQ(got->data, down);
  // rtcp_out is left out of these checks since it depends on whether a report tick has passed.
  EXPECT_EQ(conn_->Stats().rtp_in.load(), 1u);
  EXPECT_EQ(conn_->Stats().rtcp_in.load(), 1u);
  EXPECT_EQ(conn_->Stats().rtp_out.load(), 1u);
  EXPECT_EQ(peer_.Undecryptable(), 0u);
}

TEST_F(ConnectionTest, DropsAndCountsBadInputAndTheSessionGoesOn) {
  // Before any check and before the keys, nothing but STUN is taken.
  testing::UdpSocket stranger;
  const Bytes dtls_garbage = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
  // No check has been answered yet, so the address is not verified and the datagram is counted
  // without reaching the DTLS session.
  peer_.SendRaw(dtls_garbage);
  ASSERT_TRUE(Reaches(&ConnectionStats::dtls_dropped, 1));
  ASSERT_TRUE(peer_.Check());
  peer_.SendRaw(NextRtp());  // looks like SRTP, no keys yet
  ASSERT_TRUE(Reaches(&ConnectionStats::srtp_dropped, 1));
  Connect();
  if (HasFatalFailure()) return;
  ExpectRtpGetsThrough();

  stun::TransactionId tid{};
  // Delivered once here, so that sending the same bytes again in the table below is a true replay.
  const Bytes replayed = peer_.ProtectRtp(NextRtp());
  peer_.SendRaw(replayed);
  ASSERT_TRUE(Pop(rtp_));
  Bytes flipped = peer_.ProtectRtp(NextRtp());
  // A single changed bit at the very end of the protected packet is enough for authentication to
  // fail.
  flipped.back() ^= 0x01;

  struct Case {
    const char* name;
    std::function<void()> send;
    Counter counter;
    bool from_peer_address;  // a STUN response would come back to the peer
  } cases[] = {
      {"check with a wrong MESSAGE-INTEGRITY",
       [&] { peer_.SendRaw(peer_.BindingRequest(tid, {}, "not-the-password-at-all")); }, &ConnectionStats::stun_dropped,
       true},
      {"check with a wrong USERNAME",
       [&] { peer_.SendRaw(peer_.BindingRequest(tid, conn_->LocalUfrag() + ":someone-else")); },
       &ConnectionStats::stun_dropped, true},
      {"check without the remote half of USERNAME",
       [&] { peer_.SendRaw(peer_.BindingRequest(tid, conn_->LocalUfrag())); }, &ConnectionStats::stun_dropped, true},
      {"DTLS garbage from an unchecked address", [&] { stranger.SendTo(dtls_garbage, conn_->Port()); },
       &ConnectionStats::dtls_dropped, false},
      {"valid SRTP from an unchecked address", [&] { stranger.SendTo(peer_.ProtectRtp(NextRtp()), conn_->Port()); },
       &ConnectionStats::srtp_dropped, false},
      {"SRTP with its auth tag flipped", [&] { peer_.SendRaw(flipped); }, &ConnectionStats::srtp_dropped, true},
      {"SRTP replayed", [&] { peer_.SendRaw(replayed); }, &ConnectionStats::srtp_dropped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = (conn_->Stats().*c.counter).load();
    const uint64_t rtp_before = conn_->Stats().rtp_in.load();
    c.send();
    // Datagrams on loopback are handled in order: once the good packet
    // that follows is out, the bad one has been counted.
    ExpectRtpGetsThrough();
    EXPECT_EQ((conn_->Stats().*c.counter).load(), before + 1);
    // One more than before is the good packet alone; the bad one must not have counted as
    // received.
    EXPECT_EQ(conn_->Stats().rtp_in.load(), rtp_before + 1);
    if (c.from_peer_address) {
      // Reads until the peer has heard nothing for 50 ms. Receiver reports may turn up here and
      // are fine; only a STUN datagram would be an answer.
      while (auto d = peer_.ReceiveRaw(50ms)) {
        EXPECT_NE(Classify(*d), PacketClass::kStun) << "a bad check was answered";
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // Each good packet was popped as it came, so anything left in the queue was delivered from a
    // bad case.
    EXPECT_TRUE(rtp_.empty()) << "a dropped packet was delivered";
  }
  EXPECT_TRUE(conn_->Connected());
}

TEST_F(ConnectionTest, ReportsTheReceptionOfWhatThePeerSends) {
  Connect();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 5; ++i) ExpectRtpGetsThrough();
  // The five packets are 1000 to 1004 and leave seq_ at 1005, so the highest is 1004. No wrap has
  // happened, so the extended number in the report is the same.
  const uint32_t highest = static_cast<uint16_t>(seq_ - 1);
  const auto sent = std::chrono::steady_clock::now();
  std::optional<ReportBlock> block;
  uint32_t reporter = 0;
  while (!block && std::chrono::steady_clock::now() < sent + 1500ms) {
    auto got = peer_.Receive(100ms);
    if (!got || !got->rtcp) continue;
    auto packets = ParseRtcp(got->data);
    ASSERT_TRUE(packets);
    for (const RtcpPacket& p : *packets) {
      // The body has to hold the reporter's SSRC, 4 bytes, and one report block of 24. A report
      // with a count of 0 has no block to read.
      if (p.type != rtcp::kReceiverReport || p.count == 0 || p.body.size() < 4 + 24) continue;
      auto u32 = [&](size_t at) {
        return (uint32_t{p.body[at]} << 24) | (uint32_t{p.body[at + 1]} << 16) | (uint32_t{p.body[at + 2]} << 8) |
               p.body[at + 3];
      };
      reporter = u32(0);
      // The word at offset 8 has the fraction lost in its top byte and the cumulative loss in the
      // lower 24 bits: 0x05000003 would read as fraction 5 and loss 3, hence the mask.
      block = ReportBlock{.ssrc = u32(4),
                          .fraction_lost = p.body[8],
                          .cumulative_lost = u32(8) & 0xFFFFFF,
                          .highest_sequence = u32(12)};
    }
  }
  ASSERT_TRUE(block) << "no receiver report within 1.5 s";
  EXPECT_EQ(reporter, conn_->RtcpSsrc());
  EXPECT_EQ(block->ssrc, peer_.AudioSsrc());
  EXPECT_EQ(block->highest_sequence, highest);
  // Expected is 1004 - 1000 + 1 = 5 and all five arrived, so both loss figures must be 0.
  EXPECT_EQ(block->cumulative_lost, 0u);
  EXPECT_EQ(block->fraction_lost, 0u);
}

// A connection that expects some other browser's certificate.
class WrongCertificate : public ConnectionTest {
 protected:
  // The temporary peer is a different one from peer_, so the certificate that peer_ shows does not
  // match the fingerprint the connection was given.
  void SetUp() override { Open(WebRtcPeer().Fingerprint()); }
};

TEST_F(WrongCertificate, FailsTheHandshakeAndNoSrtpIsTaken) {
  ASSERT_TRUE(peer_.Check());
  // The fingerprint is compared once the handshake is done; the server
  // then closes the session, so the client does not wait for media.
  (void)peer_.Handshake(1500ms);
  ASSERT_TRUE(Reaches(&ConnectionStats::dtls_dropped, 1));
  // The peer notices the close only while it reads, so it is made to receive, for at most 10 * 50
  // ms.
  for (int i = 0; i < 10 && !peer_.Closed(); ++i) peer_.Receive(50ms);
  EXPECT_TRUE(peer_.Closed()) << "no close_notify";
  EXPECT_FALSE(conn_->Connected());
  // Only a client that completed its side of the handshake has keys to protect a packet with. The
  // server has installed no inbound session, so it must drop that packet.
  if (peer_.Connected()) {
    ASSERT_TRUE(peer_.SendRtp(NextRtp()));
    ASSERT_TRUE(Reaches(&ConnectionStats::srtp_dropped, 1));
  }
  // Gives a packet that was wrongly accepted time to reach the queue before it is checked for
  // being empty.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(rtp_.empty());
  EXPECT_EQ(conn_->Stats().rtp_in.load(), 0u);
}

}  // namespace
}  // namespace kestrune::webrtc
