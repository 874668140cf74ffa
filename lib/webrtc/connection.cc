/*
 * Two coroutines on one strand drive a transport: one reads datagrams and routes each by class to
 * the ICE, DTLS or SRTP state, the other ticks to repeat handshake flights, notice lost consent
 * and send receiver reports. An address that passed a check may speak DTLS, a finished handshake
 * installs one SRTP session per direction, and decrypted packets then reach the handlers. The
 * receiving state belongs to the strand, while the outbound session, the destination and its
 * consent deadline sit under send_mu for senders on other threads. Create comes first, then Start,
 * and Close ends both loops.
 */
#include "lib/webrtc/connection.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "lib/webrtc/ice.h"
#include "lib/webrtc/rtp.h"
#include "lib/webrtc/srtp.h"

namespace kestrune::webrtc {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr int kTicksPerReport = 5;  // a receiver report each second

std::string RandomIceText(size_t n) {
  // ice-char (RFC 8839 §5.4): ALPHA / DIGIT / "+" / "/"
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  // The alphabet has exactly 64 characters, so each one drawn carries 6 random bits: 16 characters
  // give 96 bits and 24 give 144. The terminating zero at index 64 is out of the drawn range.
  for (char& c : s) c = kAlphabet[randombytes_uniform(64)];
  return s;
}

// A dual-stack socket reports IPv4 senders as v4-mapped IPv6 addresses. Unmapping them here gives
// the ICE code one form per peer, whichever kind of socket took the datagram.
stun::Endpoint FromAsio(const udp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return {ip, ep.port()};
}

// One SSRC's reception as RFC 3550 A.1 and A.3 count it, for our reports.
struct Reception {
  uint16_t max_seq = 0;
  // Counts sequence wraps in steps of 65536, so that cycles + max_seq is the extended highest
  // sequence number.
  uint32_t cycles = 0;
  uint32_t base_seq = 0;
  uint64_t received = 0;
  uint64_t expected_prior = 0;
  uint64_t received_prior = 0;
  uint32_t last_sr = 0;  // middle 32 bits of the last SR's NTP time
  Clock::time_point last_sr_at{};

  // The 16-bit difference tells forward from late: under 0x8000 the packet is ahead, and a smaller
  // number then means a wrap. With max_seq 65535, seq 2 differs by 3, so cycles grows by 65536 and
  // the extended number becomes 65538. Late packets leave max_seq alone but still count as
  // received, as do repeated numbers.
  void Update(uint16_t seq) {
    if (received == 0) {
      base_seq = seq;
      max_seq = seq;
    } else if (static_cast<uint16_t>(seq - max_seq) < 0x8000) {
      if (seq < max_seq) cycles += 1u << 16;
      max_seq = seq;
    }
    ++received;
  }

  // Builds the block and closes the reporting interval: the prior counts move up to the present
  // ones, so calling this twice for one report would make the second see an empty interval.
  ReportBlock Block(uint32_t ssrc, Clock::time_point now) {
    ReportBlock b;
    b.ssrc = ssrc;
    const uint32_t extended = cycles + max_seq;
    b.highest_sequence = extended;
    const uint64_t expected = uint64_t{extended} - base_seq + 1;
    const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received);
    // Duplicates can push received above expected, which makes the loss negative; it is reported
    // as 0. The upper bound is the largest positive value of the signed 24-bit field.
    b.cumulative_lost = static_cast<uint32_t>(std::clamp<int64_t>(lost, 0, 0x7FFFFF));
    const uint64_t expected_interval = expected - expected_prior;
    const uint64_t received_interval = received - received_prior;
    expected_prior = expected;
    received_prior = received;
    if (expected_interval > received_interval && expected_interval != 0) {
      // Loss in 1/256ths: 50 expected and 40 received give 10 * 256 / 50 = 51. Expected grows only
      // when a packet arrives, so a nonzero interval has at least one received and the quotient
      // stays below 256.
      b.fraction_lost = static_cast<uint8_t>(((expected_interval - received_interval) << 8) / expected_interval);
    }
    // Until a sender report has been seen, both fields keep the values ReportBlock starts with.
    if (last_sr_at != Clock::time_point{}) {
      b.last_sr = last_sr;
      const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - last_sr_at).count();
      // Half a second is 500000 µs, which gives 32768. Multiplying before dividing keeps the
      // fraction.
      b.delay_since_last_sr = static_cast<uint32_t>(delay * 65536 / 1000000);  // units of 1/65536 s
    }
    return b;
  }
};

// Errors a read may report while the socket stays usable: ICMP news about
// an earlier send, and a momentary shortage of kernel memory.
bool Transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted;
}

}  // namespace

struct Connection::Impl {
  Impl(asio::any_io_executor ex, std::string ufrag, std::string pwd, std::string remote_ufrag,
       std::chrono::milliseconds consent)
      : strand(asio::make_strand(ex)),
        socket(strand),
        timer(strand),
        consent_lifetime(consent),
        ice(std::move(ufrag), std::move(pwd), std::move(remote_ufrag), consent) {}

  // Declared ahead of the socket and the timer, which are constructed from it and complete their
  // waits on it.
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
  asio::steady_timer timer;
  Handlers handlers;
  const std::chrono::milliseconds consent_lifetime;
  // Strand only:
  IceLite ice;
  std::unique_ptr<DtlsServer> dtls;
  std::unique_ptr<SrtpSession> inbound;
  std::map<uint32_t, Reception> reception;
  Clock::time_point started{};
  bool dead = false;
  udp::endpoint from;  // of the datagram being handled
  // Under send_mu: what any thread's send needs.
  std::mutex send_mu;
  bool closed = false;
  // The socket's descriptor, copied once at creation so that senders need not go through the
  // socket object. Use it only under send_mu with closed still false: after Close the number may
  // come to belong to another open file.
  int fd = -1;
  std::unique_ptr<SrtpSession> outbound;
  std::optional<udp::endpoint> send_to;
  // Set together with send_to and extended by later checks; Send refuses once it has passed.
  Clock::time_point consent_until{};

  udp::endpoint ToAsio(const stun::Endpoint& ep) const {
    if (socket_v6 && ep.ip.is_v4()) {
      return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.ip.to_v4()), ep.port};
    }
    return {ep.ip, ep.port};
  }
  bool socket_v6 = false;

  // A raw non-blocking sendto: callers on other threads never touch the
  // socket object that the strand reads with. Holds send_mu.
  bool RawSend(const udp::endpoint& to, const uint8_t* data, size_t len) {
    if (closed || fd < 0) return false;
    const ssize_t n = ::sendto(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
    return n == static_cast<ssize_t>(len);
  }
};

// A name that is no literal is not looked up; the IPv4 addresses of the interfaces are listed
// instead. The result is empty when getifaddrs fails or finds no IPv4 address, and Create refuses
// an empty list.
std::vector<asio::ip::address> CandidateAddresses(std::string_view public_host) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(std::string(public_host), ec);
  if (!ec) return {literal};
  std::vector<asio::ip::address> out;
  std::vector<asio::ip::address> loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that test has to come before the
      // family is read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
      (a.is_loopback() ? loopback : out).push_back(a);
    }
    freeifaddrs(list);
  }
  return out.empty() ? loopback : out;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Both loops hold a shared_ptr to the connection, so a started one gets here only once they are
// gone. The overload with an error code keeps a failing close from throwing out of the destructor.
Connection::~Connection() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

Result<std::shared_ptr<Connection>> Connection::Create(asio::any_io_executor executor,
                                                       std::shared_ptr<DtlsContext> dtls, Config config) {
  if (config.addresses.empty()) return Error::Msg("webrtc: no address to announce");
  std::string ufrag = RandomIceText(16);
  std::string pwd = RandomIceText(24);
  auto impl = std::make_unique<Impl>(executor, ufrag, pwd, config.remote_ufrag, config.consent_lifetime);
  bool v6 = false;
  // One IPv6 address among the candidates makes the socket IPv6. Clearing v6_only, which has to
  // happen before the bind, lets the same socket and port serve IPv4 candidates too.
  for (const auto& a : config.addresses) v6 = v6 || a.is_v6();
  boost::system::error_code ec;
  impl->socket.open(v6 ? udp::v6() : udp::v4(), ec);
  if (!ec && v6) impl->socket.set_option(asio::ip::v6_only(false), ec);
  // Port 0 lets the system choose. The number is read back below for the candidates, which is why
  // the bind cannot wait until Start.
  if (!ec) impl->socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (!ec) impl->socket.non_blocking(true, ec);
  if (ec) return Error::Msg("webrtc: open UDP socket: " + ec.message());
  impl->socket_v6 = v6;
  impl->fd = impl->socket.native_handle();
  impl->dtls = dtls->NewServer(config.remote_fingerprint);
  auto conn = std::shared_ptr<Connection>(new Connection(std::move(impl)));
  conn->dtls_ctx_ = std::move(dtls);
  conn->ufrag_ = std::move(ufrag);
  conn->pwd_ = std::move(pwd);
  conn->port_ = conn->impl_->socket.local_endpoint(ec).port();
  conn->addresses_ = std::move(config.addresses);
  randombytes_buf(&conn->rtcp_ssrc_, sizeof conn->rtcp_ssrc_);
  return conn;
}

std::vector<Candidate> Connection::Candidates() const {
  std::vector<Candidate> out;
  for (const auto& a : addresses_) out.push_back({a.to_string(), port_});
  return out;
}

void Connection::Start(Handlers handlers) {
  impl_->handlers = std::move(handlers);
  // Before any address is selected, OnTick measures the consent lifetime from this moment.
  impl_->started = Clock::now();
  auto self = shared_from_this();
  // The receive loop: one datagram at a time, on the strand.
  auto receive = [self]() -> asio::awaitable<void> {
    Impl& im = *self->impl_;
    // Reads fill at most kMaxDatagram bytes; the spare kSrtpMaxTrailer bytes behind them are part
    // of the span that OnDatagram gets.
    std::vector<uint8_t> buf(kMaxDatagram + kSrtpMaxTrailer);
    for (;;) {
      auto [ec, n] = co_await im.socket.async_receive_from(asio::buffer(buf.data(), kMaxDatagram), im.from,
                                                           asio::as_tuple(asio::use_awaitable));
      // A read may have completed just before Close shut the socket, with its result still queued,
      // so an error code of success alone does not mean the loop should go on.
      if (ec == asio::error::operation_aborted || !im.socket.is_open()) co_return;
      if (ec && !Transient(ec)) {
        self->Die();
        co_return;
      }
      if (ec) continue;
      self->OnDatagram(std::span<uint8_t>(buf.data(), buf.size()), n);
    }
  };
  auto tick = [self]() -> asio::awaitable<void> {
    Impl& im = *self->impl_;
    for (int n = 1;; ++n) {
      im.timer.expires_after(kTick);
      auto [ec] = co_await im.timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || !im.socket.is_open()) co_return;
      // Counting from 1 puts the first report on the fifth tick, one second after the start, and
      // one on each fifth tick after it.
      self->OnTick(n % kTicksPerReport == 0);
    }
  };
  // co_spawn gets the lambda itself and keeps it for as long as the coroutine runs, and with it
  // the captured self. The connection therefore outlives its owner's pointer until Close ends the
  // loops.
  asio::co_spawn(impl_->strand, std::move(receive), asio::detached);
  asio::co_spawn(impl_->strand, std::move(tick), asio::detached);
}

void Connection::Close() {
  {
    std::lock_guard lock(impl_->send_mu);
    if (impl_->closed) return;
    // Set under the lock that RawSend's callers hold, so once Close has released it no send can
    // use the descriptor, even before the strand has closed the socket.
    impl_->closed = true;
  }
  connected_.store(false, std::memory_order_release);
  auto self = shared_from_this();
  // Posted rather than run in place: the socket and handlers are strand state, and Close may be
  // called from inside a handler, which must not be destroyed while it runs. Clearing the handlers
  // also lets go of whatever they captured.
  asio::post(impl_->strand, [self] {
    boost::system::error_code ec;
    self->impl_->timer.cancel();
    self->impl_->socket.close(ec);
    self->impl_->handlers = {};
  });
}

void Connection::OnDatagram(std::span<uint8_t> buf, size_t n) {
  Impl& im = *impl_;
  const udp::endpoint from_asio = im.from;
  const ByteView data(buf.data(), n);
  // Two forms of one address: the ICE code is asked about the unmapped one, while replies and the
  // comparison with send_to use the form the socket reported.
  const stun::Endpoint from = FromAsio(from_asio);
  const auto now = Clock::now();
  switch (Classify(data)) {
    case PacketClass::kStun: {
      IceLite::Outcome out = im.ice.OnStun(data, from, now);
      if (out.response.empty()) {
        stats_.stun_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::lock_guard lock(im.send_mu);
      im.RawSend(from_asio, out.response.data(), out.response.size());
      // A nominating check moves media to its address. A plain check renews consent only when it
      // comes from the address already in use, so checks on other paths cannot keep a silent one
      // alive.
      if (out.nominated || (im.send_to && *im.send_to == from_asio)) {
        im.send_to = from_asio;
        im.consent_until = now + im.consent_lifetime;
      }
      return;
    }
    case PacketClass::kDtls: {
      if (!im.ice.Verified(from, now) || im.dtls == nullptr) {
        stats_.dtls_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      const bool was_handshaking = im.dtls->GetState() == DtlsServer::State::kHandshaking;
      std::vector<Bytes> replies = im.dtls->Feed(data);
      const auto state = im.dtls->GetState();
      if (state == DtlsServer::State::kFailed) stats_.dtls_dropped.fetch_add(1, std::memory_order_relaxed);
      // The keys are in place before our last flight leaves: the browser
      // sends media as soon as it has it.
      if (was_handshaking && state == DtlsServer::State::kConnected) OnDtlsConnected();
      {
        // The scope ends before Die below: on_dead may call Close, which takes this same
        // non-recursive mutex.
        std::lock_guard lock(im.send_mu);
        for (const Bytes& r : replies) im.RawSend(from_asio, r.data(), r.size());
      }
      // A session the browser closed (it hung up) or that failed never
      // carries media again: its socket need not wait for the consent to
      // lapse.
      if (state == DtlsServer::State::kClosed || state == DtlsServer::State::kFailed) Die();
      return;
    }
    case PacketClass::kRtp: {
      if (im.inbound == nullptr || !im.ice.Verified(from, now)) {
        stats_.srtp_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (IsRtcp(data)) {
        auto len = im.inbound->UnprotectRtcp(buf, n);
        if (!len) {
          stats_.srtp_dropped.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        stats_.rtcp_in.fetch_add(1, std::memory_order_relaxed);
        const ByteView compound(buf.data(), *len);
        NoteSenderReports(compound, now);
        if (im.handlers.on_rtcp) im.handlers.on_rtcp(compound);
        return;
      }
      auto len = im.inbound->UnprotectRtp(buf, n);
      if (!len) {
        stats_.srtp_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      stats_.rtp_in.fetch_add(1, std::memory_order_relaxed);
      // The buffer now holds the decrypted packet. The header is read before on_rtp runs because
      // the handler may rewrite it in place.
      if (*len >= kRtpHeaderSize) {
        const uint32_t ssrc = (uint32_t{buf[8]} << 24) | (uint32_t{buf[9]} << 16) | (uint32_t{buf[10]} << 8) | buf[11];
        const uint16_t seq = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
        auto it = im.reception.find(ssrc);
        // An RTCP report holds at most 31 blocks, its count being a 5-bit field. Packets of
        // further SSRCs are still delivered, only not reported on.
        if (it != im.reception.end() || im.reception.size() < 31) im.reception[ssrc].Update(seq);
      }
      if (im.handlers.on_rtp) im.handlers.on_rtp(buf.first(*len));
      return;
    }
    case PacketClass::kOther:
      stats_.other_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

void Connection::NoteSenderReports(ByteView compound, Clock::time_point now) {
  auto packets = ParseRtcp(compound);
  if (!packets) return;
  for (const RtcpPacket& p : *packets) {
    auto sr = ParseSenderReport(p);
    if (!sr) continue;
    auto it = impl_->reception.find(sr->ssrc);
    // Only an SSRC whose RTP has arrived is noted, so sender reports alone never take up one of
    // the 31 places.
    if (it == impl_->reception.end()) continue;
    // For the NTP time 0x0123456789abcdef the shift and the cut to 32 bits leave 0x456789ab.
    it->second.last_sr = static_cast<uint32_t>(sr->ntp >> 16);
    it->second.last_sr_at = now;
  }
}

void Connection::OnDtlsConnected() {
  Impl& im = *impl_;
  const auto& keys = im.dtls->Keys();
  if (!keys) return;
  // Both sessions are made before either is installed, so a failure leaves the connection with
  // neither. What the peer sends is opened with its keys, and ours seal what we send.
  auto in = SrtpSession::Create(keys->profile, keys->remote, SrtpSession::Direction::kInbound);
  auto out = SrtpSession::Create(keys->profile, keys->local, SrtpSession::Direction::kOutbound);
  if (!in || !out) return;
  im.inbound = std::move(*in);
  {
    std::lock_guard lock(im.send_mu);
    im.outbound = std::move(*out);
  }
  connected_.store(true, std::memory_order_release);
}

void Connection::OnTick(bool report) {
  Impl& im = *impl_;
  const auto now = Clock::now();
  if (im.dtls != nullptr) {
    const auto due = im.dtls->NextTimeout();
    if (due && *due <= now) {
      // OnTimeout runs even with no address selected, so the DTLS state moves on; its flight is
      // then not sent. A due timeout is noticed up to one tick, 200 ms, late.
      std::vector<Bytes> again = im.dtls->OnTimeout();
      std::lock_guard lock(im.send_mu);
      if (im.send_to) {
        for (const Bytes& r : again) im.RawSend(*im.send_to, r.data(), r.size());
      }
    }
    // Our flight went unanswered through every retransmission.
    if (im.dtls->GetState() == DtlsServer::State::kFailed) Die();
  }
  if (im.ice.EverSelected() ? im.ice.Dead(now) : now - im.started > im.consent_lifetime) Die();
  // This return comes before the calls to Block, so a tick that cannot report does not use up an
  // interval.
  if (!report || im.reception.empty() || !Connected()) return;
  std::vector<ReportBlock> blocks;
  for (auto& [ssrc, r] : im.reception) blocks.push_back(r.Block(ssrc, now));
  Bytes rr;
  AppendReceiverReport(rr, rtcp_ssrc_, blocks);
  const size_t len = rr.size();
  // Protection happens in place, so the report gets room for the trailer while len keeps its plain
  // size.
  rr.resize(len + kSrtpMaxTrailer);
  SendRtcp(rr, len);
}

void Connection::Die() {
  Impl& im = *impl_;
  if (im.dead) return;
  // Set before the callback, since several paths can find the transport finished and on_dead must
  // run once. The socket stays open until the owner calls Close.
  im.dead = true;
  if (im.handlers.on_dead) im.handlers.on_dead();
}

bool Connection::SendRtp(std::span<uint8_t> buf, size_t len) { return Send(buf, len, false); }
bool Connection::SendRtcp(std::span<uint8_t> buf, size_t len) { return Send(buf, len, true); }

bool Connection::Send(std::span<uint8_t> buf, size_t len, bool rtcp) {
  Impl& im = *impl_;
  // Held from the checks to the sendto, so that threads take turns with the outbound session and
  // the destination cannot change in between.
  std::lock_guard lock(im.send_mu);
  if (im.outbound == nullptr || !im.send_to || Clock::now() > im.consent_until) {
    stats_.send_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Overwrites buf with the protected packet, even when the write after it fails, so the caller
  // cannot send the same buffer again as plain RTP.
  auto out = rtcp ? im.outbound->ProtectRtcp(buf, len) : im.outbound->ProtectRtp(buf, len);
  if (!out || !im.RawSend(*im.send_to, buf.data(), *out)) {
    stats_.send_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  (rtcp ? stats_.rtcp_out : stats_.rtp_out).fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace kestrune::webrtc
