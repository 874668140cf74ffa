/*
 * Plays the browser's side of a WebRTC connection over one loopback UDP socket: SDP offer, ICE
 * check, DTLS handshake as client, then SRTP media. SetAnswer has to come before Check and
 * Handshake, which send to the candidate and use the credentials it stores. Handshake creates the
 * two SRTP sessions; before that, sealing media fails and Open returns nothing. OpenSSL never
 * touches the socket: arriving DTLS is written to rbio, and Flush sends what has gathered in wbio.
 * STUN, DTLS and media arrive on the same socket and are told apart by webrtc::Classify or, in
 * Check, by transaction id.
 */
#include "tests/support/webrtc_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "lib/webrtc/rtp.h"
#include "lib/webrtc/sdp.h"
#include "lib/webrtc/srtp.h"

namespace kestrune::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With the free function as a template argument the deleter is an empty type, so the smart
// pointers below need no stored function pointer.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";  // RFC 5764 §4.2
constexpr size_t kMaxDatagram = 2048;

std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return rng;
}

std::string RandomText(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  // 64 divides the generator's range, so the characters are equally likely, and the index stops
  // short of the literal's terminating zero.
  for (char& c : s) c = kAlphabet[Rng()() % 64];
  return s;
}

std::string Sha256Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // Writes the SDP form, uppercase hex pairs joined by colons: 32 digest bytes become 64 digits
  // and 31 colons, 95 characters.
  for (unsigned int i = 0; i < n; ++i) {
    if (i) s += ':';
    s += kDigits[md[i] >> 4];
    s += kDigits[md[i] & 0xf];
  }
  return s;
}

// Ignores case because a peer may write its fingerprint in lowercase hex. The casts matter since
// toupper is undefined for negative char values.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Empties the calling thread's error queue while joining it into one text, so a second call in a
// row returns an empty string.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

struct WebRtcPeer::Impl {
  int fd = -1;
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key;
  std::unique_ptr<X509, Deleter<X509_free>> cert;
  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>> ctx;
  std::unique_ptr<SSL, Deleter<SSL_free>> ssl;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;
  std::unique_ptr<webrtc::SrtpSession> outbound;
  std::unique_ptr<webrtc::SrtpSession> inbound;
  // Receive buffer that DrainRtp reuses, which saves an allocation per packet.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxDatagram + webrtc::kSrtpMaxTrailer);

  sockaddr_in To(const stun::Endpoint& ep) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // to_v4 throws for an IPv6 address; SetAnswer keeps to this by storing IPv4 candidates only.
    a.sin_addr.s_addr = htonl(ep.ip.to_v4().to_uint());
    a.sin_port = htons(ep.port);
    return a;
  }

  // What the handshake wrote since the last call: one datagram per flight.
  void Flush(const stun::Endpoint& to) {
    char* data = nullptr;
    // data points into the BIO's own memory, so the reset has to wait until after sendto.
    const long n = BIO_get_mem_data(wbio, &data);
    if (n > 0) {
      const sockaddr_in a = To(to);
      (void)::sendto(fd, data, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    (void)BIO_reset(wbio);
  }
};

WebRtcPeer::WebRtcPeer(Options options) : impl_(std::make_unique<Impl>()), options_(options) {
  Impl& im = *impl_;
  im.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(im.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 4 << 20;
  setsockopt(im.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(im.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

  // A browser's certificate: ECDSA P-256, self-signed (RFC 8827 §6.5).
  im.key.reset(EVP_EC_gen("P-256"));
  im.cert.reset(X509_new());
  X509* cert = im.cert.get();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(Rng()() & 0x7fffffff));
  // Valid from an hour ago until a day ahead, which tolerates a verifier whose clock runs somewhat
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, im.key.get());
  // Signing covers the fields set above, so it comes after them, and the fingerprint covers the
  // signature, so it comes last.
  X509_sign(cert, im.key.get(), EVP_sha256());
  fingerprint_ = Sha256Fingerprint(cert);

  // The offer says actpass, but this side can act only as the DTLS client, so the answerer has to
  // take the passive role.
  im.ctx.reset(SSL_CTX_new(DTLS_client_method()));
  SSL_CTX* c = im.ctx.get();
  SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
  // In these suites ECDSA refers to the server's key, so under DTLS 1.2 the server needs an ECDSA
  // certificate.
  SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384");
  // Handshake has a case for each of these two profiles; one added here needs its salt length
  // there.
  SSL_CTX_set_tlsext_use_srtp(c, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
  SSL_CTX_use_certificate(c, cert);
  SSL_CTX_use_PrivateKey(c, im.key.get());
  // The server's certificate is self-signed: it is checked against the
  // answer's fingerprint once the handshake is done.
  SSL_CTX_set_verify(
      c, SSL_VERIFY_PEER, +[](int, X509_STORE_CTX*) { return 1; });
  im.ssl.reset(SSL_new(c));
  im.rbio = BIO_new(BIO_s_mem());
  im.wbio = BIO_new(BIO_s_mem());
  // An empty read BIO must report "try again"; the end-of-file result would look to OpenSSL like a
  // closed connection.
  BIO_set_mem_eof_return(im.rbio, -1);
  // Ownership of both BIOs passes to ssl here, so they are not freed separately.
  SSL_set_bio(im.ssl.get(), im.rbio, im.wbio);
  SSL_set_connect_state(im.ssl.get());
  // A memory BIO knows no path MTU, so the query is turned off and a fixed size of 1200 is given
  // instead.
  SSL_set_options(im.ssl.get(), SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(im.ssl.get(), 1200);

  // At 6 bits a character this is 48 bits for the fragment and 144 for the password, above ICE's
  // minimums of 24 and 128.
  ufrag_ = RandomText(8);
  pwd_ = RandomText(24);
  // Draws again until both are non-zero and differ, because the SSRC is what tells the two streams
  // apart.
  do {
    audio_ssrc_ = static_cast<uint32_t>(Rng()());
    video_ssrc_ = static_cast<uint32_t>(Rng()());
  } while (audio_ssrc_ == 0 || video_ssrc_ == 0 || audio_ssrc_ == video_ssrc_);
  tie_breaker_ = Rng()();
}

WebRtcPeer::~WebRtcPeer() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

uint16_t WebRtcPeer::Port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string WebRtcPeer::Offer() const {
  // msid ids are tokens (RFC 8830 §2), which ice-chars need not be.
  const std::string stream = "stream-" + std::to_string(audio_ssrc_);
  // The first audio and video pair sends, and each further pair only receives. With receive_pairs
  // = 2 there are 6 sections: mids 0 and 1 are sendrecv, 2 to 5 recvonly, with audio on the even
  // ones.
  const int sections = 2 + 2 * options_.receive_pairs;
  std::ostringstream o;
  // Dropping two bits keeps the session id below 2^62, so it fits a parser that uses signed 64-bit
  // integers.
  o << "v=0\r\no=- " << (tie_breaker_ >> 2) << " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  for (int i = 0; i < sections; ++i) o << ' ' << i;
  o << "\r\na=msid-semantic: WMS " << stream << "\r\n";
  for (int i = 0; i < sections; ++i) {
    const bool audio = i % 2 == 0;
    const bool sends = i < 2;
    const uint8_t pt = audio ? kOpusPayloadType : kVp8PayloadType;
    o << "m=" << (audio ? "audio" : "video") << " 9 UDP/TLS/RTP/SAVPF " << int{pt} << "\r\n"
      << "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
      << "a=ice-ufrag:" << ufrag_ << "\r\na=ice-pwd:" << pwd_ << "\r\n"
      << "a=fingerprint:sha-256 " << fingerprint_ << "\r\na=setup:actpass\r\na=mid:" << i << "\r\n"
      << "a=extmap:" << int{kMidExtensionId} << ' ' << webrtc::kMidExtensionUri << "\r\n"
      << (sends ? "a=sendrecv" : "a=recvonly") << "\r\n";
    const std::string track = (audio ? "audio-" : "video-") + std::to_string(audio ? audio_ssrc_ : video_ssrc_);
    if (sends) o << "a=msid:" << stream << ' ' << track << "\r\n";
    o << "a=rtcp-mux\r\n";
    // The payload types are spelled out as 111 and 96 here, while the m= line takes them from the
    // constants, so the two have to change together.
    if (audio) {
      o << "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 nack pli\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
    } else {
      o << "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n";
    }
    // Receive-only sections announce no SSRC, as nothing is sent on them.
    if (sends) {
      const uint32_t ssrc = audio ? audio_ssrc_ : video_ssrc_;
      o << "a=ssrc:" << ssrc << " cname:" << stream << "\r\n"
        << "a=ssrc:" << ssrc << " msid:" << stream << ' ' << track << "\r\n";
    }
  }
  return o.str();
}

Status WebRtcPeer::SetAnswer(std::string_view sdp) {
  // The offer parser serves for the answer too, as both are SDP with the same kinds of section.
  auto answer = webrtc::ParseOffer(sdp);
  if (!answer) return answer.error();
  Remote r;
  for (const webrtc::OfferSection& s : answer->sections) {
    // Rejected sections are recorded as well, so an index into section_ssrcs equals the section's
    // position in the answer.
    r.section_ssrcs.push_back(s.ssrcs);
    // Port 0 marks a rejected section. With BUNDLE the sections share one transport, so the
    // credentials of the first accepted one are enough.
    if (s.port == 0 || !r.ufrag.empty()) continue;
    r.ufrag = s.ice_ufrag;
    r.pwd = s.ice_pwd;
    r.fingerprint = s.fingerprint;
  }
  // a=candidate:<foundation> <component> udp <priority> <ip> <port> typ host
  std::istringstream lines{std::string(sdp)};
  // Stops at the first usable IPv4 candidate. The 12 below is the length of "a=candidate:", and a
  // trailing carriage return does no harm because extraction ends at the port.
  for (std::string line; std::getline(lines, line) && r.candidate.port == 0;) {
    if (!line.starts_with("a=candidate:")) continue;
    std::istringstream f(line.substr(12));
    std::string foundation, component, transport, priority, ip;
    uint16_t port = 0;
    if (!(f >> foundation >> component >> transport >> priority >> ip >> port)) continue;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(ip, ec);
    if (!ec && addr.is_v4()) r.candidate = {addr, port};
  }
  if (r.ufrag.empty() || r.pwd.empty() || r.fingerprint.empty() || r.candidate.port == 0) {
    return Error::Msg("webrtc peer: the answer lacks credentials, a fingerprint or an IPv4 candidate");
  }
  // Stored only once complete, so a failed answer leaves the previous remote_ in place.
  remote_ = std::move(r);
  return Ok();
}

Bytes WebRtcPeer::BindingRequest(const stun::TransactionId& tid, std::string_view username,
                                 std::string_view pwd) const {
  // ICE puts the receiver's fragment first and keys the integrity with the receiver's password.
  // Empty arguments select these defaults; other values let a caller send a request with different
  // credentials.
  const std::string user = username.empty() ? remote_.ufrag + ":" + ufrag_ : std::string(username);
  const std::string key = pwd.empty() ? remote_.pwd : std::string(pwd);
  uint8_t tie[8];
  // Network byte order: i = 0 takes the top byte with a shift of 56, i = 7 the lowest with a shift
  // of 0.
  for (int i = 0; i < 8; ++i) tie[i] = static_cast<uint8_t>(tie_breaker_ >> (56 - 8 * i));
  // Priority of a host candidate (RFC 8445 §5.1.2.1) as peer reflexive.
  const uint32_t priority = (110u << 24) | (65535u << 8) | (256u - 1);
  // The priority works out to 110·2^24 + 65535·2^8 + 255 = 1862270975. USE-CANDIDATE nominates the
  // pair with this one check, which only the controlling side may do. Integrity and then the
  // fingerprint close the message, since each covers what stands before it.
  return std::move(stun::Builder(stun::Class::kRequest, stun::method::kBinding, tid)
                       .AddText(stun::attr::kUsername, user)
                       .AddU32(stun::attr::kPriority, priority)
                       .Add(stun::attr::kIceControlling, ByteView(tie, sizeof tie))
                       .AddEmpty(stun::attr::kUseCandidate)
                       .AddIntegrity(AsBytes(key))
                       .AddFingerprint())
      .Take();
}

Status WebRtcPeer::Check(std::chrono::milliseconds timeout) {
  stun::TransactionId tid;
  for (auto& b : tid) b = static_cast<uint8_t>(Rng()());
  const Bytes request = BindingRequest(tid);
  const auto deadline = Clock::now() + timeout;
  // Sends the same request about every 200 ms until the deadline. The id stays the same, so a
  // response to any of the sendings counts, and other datagrams that arrive meanwhile are
  // discarded.
  while (Clock::now() < deadline) {
    SendRaw(request);
    const auto retry = std::min(deadline, Clock::now() + 200ms);
    while (Clock::now() < retry) {
      auto got = ReceiveRaw(std::chrono::duration_cast<std::chrono::milliseconds>(retry - Clock::now()));
      if (!got) break;
      auto m = stun::Message::Parse(*got);
      if (!m || m->Transaction() != tid) continue;
      if (m->GetClass() != stun::Class::kSuccess) return Error::Msg("webrtc peer: the check failed");
      // The response is keyed with the server's password, the same one that signed the request.
      if (!m->CheckIntegrity(AsBytes(remote_.pwd))) return Error::Msg("webrtc peer: bad integrity on the response");
      return Ok();
    }
  }
  return Error::Msg("webrtc peer: no response to the check");
}

Status WebRtcPeer::Handshake(std::chrono::milliseconds timeout) {
  Impl& im = *impl_;
  SSL* ssl = im.ssl.get();
  const auto deadline = Clock::now() + timeout;
  // The first call has nothing to read; it only writes the ClientHello to wbio, and the flush puts
  // it on the wire.
  SSL_do_handshake(ssl);
  im.Flush(remote_.candidate);
  while (!SSL_is_init_finished(ssl)) {
    const auto now = Clock::now();
    if (now >= deadline) return Error::Msg("webrtc peer: DTLS handshake timed out");
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) == 1) {
      // The extra millisecond makes up for rounding down: with 999600 µs left, waiting 999 ms
      // would end just before OpenSSL's retransmission timer is due.
      wait = std::min(wait, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1));
    }
    auto got = ReceiveRaw(wait);
    if (!got) {
      // Does nothing if the timer has not run out; otherwise it writes the last flight again,
      // ready for the flush.
      DTLSv1_handle_timeout(ssl);
      im.Flush(remote_.candidate);
      continue;
    }
    if (webrtc::Classify(*got) != webrtc::PacketClass::kDtls) continue;
    BIO_write(im.rbio, got->data(), static_cast<int>(got->size()));
    const int r = SSL_do_handshake(ssl);
    im.Flush(remote_.candidate);
    // Checked after the flush, so an alert that explains the failure still reaches the server. A
    // result of "wants more data" is normal and continues the loop.
    if (r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_SSL) {
      return Error::Msg("webrtc peer: DTLS handshake failed: " + OpenSslErrors());
    }
  }
  OnDtls({});  // what came with the last flight
  X509* server_cert = SSL_get0_peer_certificate(ssl);
  if (server_cert == nullptr || !SameText(Sha256Fingerprint(server_cert), remote_.fingerprint)) {
    return Error::Msg("webrtc peer: the server's certificate is not the one in the answer");
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
  if (profile == nullptr) return Error::Msg("webrtc peer: no SRTP profile negotiated");
  webrtc::SrtpProfile p;
  size_t salt_len = 0;
  switch (profile->id) {
    case SRTP_AEAD_AES_128_GCM:
      p = webrtc::SrtpProfile::kAeadAes128Gcm;
      salt_len = 12;
      break;
    case SRTP_AES128_CM_SHA1_80:
      p = webrtc::SrtpProfile::kAes128CmHmacSha1_80;
      salt_len = 14;
      break;
    default:
      return Error::Msg("webrtc peer: unexpected SRTP profile");
  }
  // RFC 5764 §4.2: client key, server key, client salt, server salt.
  constexpr size_t kKeyLen = 16;
  // Two keys and two salts: 2 · (16 + 12) = 56 bytes for GCM, 2 · (16 + 14) = 60 for the CM
  // profile.
  Bytes m(2 * (kKeyLen + salt_len));
  if (SSL_export_keying_material(ssl, m.data(), m.size(), kExporterLabel.data(), kExporterLabel.size(), nullptr, 0,
                                 0) != 1) {
    return Error::Msg("webrtc peer: key export failed");
  }
  // For GCM the client key is bytes 0–15, the server key 16–31, the client salt 32–43 and the
  // server salt 44–55. Each session gets its key followed by its salt, 28 bytes.
  Bytes client(m.begin(), m.begin() + kKeyLen);
  client.insert(client.end(), m.begin() + 2 * kKeyLen, m.begin() + 2 * kKeyLen + salt_len);
  Bytes server(m.begin() + kKeyLen, m.begin() + 2 * kKeyLen);
  server.insert(server.end(), m.begin() + 2 * kKeyLen + salt_len, m.end());
  // This side is the DTLS client, so the client's key seals what it sends and the server's key
  // opens what it receives.
  auto out = webrtc::SrtpSession::Create(p, client, webrtc::SrtpSession::Direction::kOutbound);
  auto in = webrtc::SrtpSession::Create(p, server, webrtc::SrtpSession::Direction::kInbound);
  if (!out) return out.error();
  if (!in) return in.error();
  // Both are stored only after both were created, so Connected can look at outbound alone.
  im.outbound = std::move(*out);
  im.inbound = std::move(*in);
  return Ok();
}

Status WebRtcPeer::Connect() {
  if (auto s = Check(); !s) return s;
  return Handshake();
}

bool WebRtcPeer::Connected() const { return impl_->outbound != nullptr; }

// Turns true once the server's close_notify has been read through OnDtls, which Open and therefore
// Receive call. DrainRtp discards DTLS packets, so draining alone does not bring it about.
bool WebRtcPeer::Closed() const { return (SSL_get_shutdown(impl_->ssl.get()) & SSL_RECEIVED_SHUTDOWN) != 0; }

void WebRtcPeer::Hangup() {
  // Writes a close_notify and does not wait for the server's own.
  SSL_shutdown(impl_->ssl.get());
  impl_->Flush(remote_.candidate);
  ERR_clear_error();
}

void WebRtcPeer::OnDtls(ByteView datagram) {
  Impl& im = *impl_;
  if (!datagram.empty()) BIO_write(im.rbio, datagram.data(), static_cast<int>(datagram.size()));
  char sink[kMaxDatagram];
  // The contents are thrown away; reading is what makes OpenSSL process the records, alerts
  // included. An empty datagram just reads what is already buffered.
  while (SSL_read(im.ssl.get(), sink, sizeof sink) > 0) {
  }
  // SSL_get_error also looks at the thread's error queue, so leftovers could distort the result of
  // a later call.
  ERR_clear_error();
}

Bytes WebRtcPeer::ProtectRtp(ByteView packet) {
  if (!impl_->outbound) return {};
  Bytes buf(packet.begin(), packet.end());
  // Sealing happens in place and makes the packet longer, so room for the trailer is added first
  // and the buffer is then cut to the length returned.
  buf.resize(packet.size() + webrtc::kSrtpMaxTrailer);
  auto n = impl_->outbound->ProtectRtp(buf, packet.size());
  if (!n) return {};
  buf.resize(*n);
  return buf;
}

bool WebRtcPeer::SendRtp(ByteView packet) {
  Bytes sealed = ProtectRtp(packet);
  if (sealed.empty()) return false;
  SendRaw(sealed);
  return true;
}

bool WebRtcPeer::SendRtcp(ByteView packet) {
  if (!impl_->outbound) return false;
  Bytes buf(packet.begin(), packet.end());
  buf.resize(packet.size() + webrtc::kSrtpMaxTrailer);
  auto n = impl_->outbound->ProtectRtcp(buf, packet.size());
  if (!n) return false;
  SendRaw(ByteView(buf.data(), *n));
  return true;
}

void WebRtcPeer::SendRaw(ByteView datagram) {
  const sockaddr_in a = impl_->To(remote_.candidate);
  (void)::sendto(impl_->fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::optional<Bytes> WebRtcPeer::ReceiveRaw(std::chrono::milliseconds timeout) {
  pollfd p{impl_->fd, POLLIN, 0};
  // poll takes a negative timeout as "wait forever", so one that has already passed is raised to
  // 0.
  if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0))) <= 0) return std::nullopt;
  Bytes buf(kMaxDatagram);
  // poll can report a datagram that the kernel then drops, for instance for a bad checksum;
  // without MSG_DONTWAIT the call could block past the timeout.
  const ssize_t n = ::recv(impl_->fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<WebRtcPeer::Packet> WebRtcPeer::Open(Bytes datagram) {
  const webrtc::PacketClass kind = webrtc::Classify(datagram);
  // DTLS that arrives before the handshake is finished is ignored here, because Handshake reads
  // the socket itself.
  if (kind == webrtc::PacketClass::kDtls && SSL_is_init_finished(impl_->ssl.get())) OnDtls(datagram);
  if (!impl_->inbound || kind != webrtc::PacketClass::kRtp) return std::nullopt;
  Packet out;
  // With rtcp-mux both kinds share the port and the same packet class, so a second test picks the
  // matching way to open the packet.
  out.rtcp = webrtc::IsRtcp(datagram);
  const size_t len = datagram.size();
  auto n = out.rtcp ? impl_->inbound->UnprotectRtcp(datagram, len) : impl_->inbound->UnprotectRtp(datagram, len);
  if (!n) {
    ++undecryptable_;
    return std::nullopt;
  }
  datagram.resize(*n);
  out.data = std::move(datagram);
  return out;
}

std::optional<WebRtcPeer::Packet> WebRtcPeer::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed from the fixed deadline, so skipped packets do not prolong the wait. Once it has
    // passed, datagrams already queued are still read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto got = ReceiveRaw(std::max(left, 0ms));
    if (!got) return std::nullopt;
    if (auto p = Open(std::move(*got))) return p;
  }
}

size_t WebRtcPeer::DrainRtp(size_t max) {
  Impl& im = *impl_;
  size_t count = 0;
  while (count < max) {
    const ssize_t n = ::recv(im.fd, im.buf.data(), kMaxDatagram, MSG_DONTWAIT);
    // An empty queue ends the loop, so this does not wait. Skipped and undecryptable packets do
    // not count towards max.
    if (n < 0) break;
    const ByteView got(im.buf.data(), static_cast<size_t>(n));
    if (!im.inbound || webrtc::Classify(got) != webrtc::PacketClass::kRtp || webrtc::IsRtcp(got)) continue;
    if (im.inbound->UnprotectRtp(im.buf, static_cast<size_t>(n))) {
      ++count;
    } else {
      ++undecryptable_;
    }
  }
  return count;
}

// The descriptor still belongs to the peer, whose destructor closes it.
int WebRtcPeer::Socket() const { return impl_->fd; }

Bytes WebRtcPeer::MakeRtp(uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc,
                          size_t payload_size) {
  Bytes p(webrtc::kRtpHeaderSize + payload_size);
  // Version 2 with no padding, no extension and no CSRC entries, which gives the fixed header
  // size.
  p[0] = 0x80;
  // The mask keeps the marker bit clear.
  p[1] = payload_type & 0x7f;
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  // The pattern depends on position and sequence number, so payloads of neighbouring packets
  // differ. For sequence 5 it runs 5, 36, 67 and wraps at 256: byte 9 is 284 - 256 = 28.
  for (size_t i = 0; i < payload_size; ++i) p[webrtc::kRtpHeaderSize + i] = static_cast<uint8_t>(i * 31 + sequence);
  return p;
}

}  // namespace kestrune::testing
