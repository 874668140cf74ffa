/*
 * Runs DtlsServer against a real OpenSSL client in the same thread, with datagrams handed over as
 * byte vectors instead of sockets. TestClient plays the browser, and Exchange carries its output
 * to the server and the replies back until the client has nothing more to send. The handshake
 * tests compare the keys both ends derived, use them for SRTP in both directions, and then try
 * failures, damaged input and a lost flight. The last test needs no handshake: it gives
 * SrtpSession a made-up key and checks tampering, replays and buffer bounds. The DTLS tests share
 * the one certificate that Context() makes.
 */
#include "lib/webrtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "lib/webrtc/srtp.h"

namespace kestrune::webrtc {
namespace {

using State = DtlsServer::State;

// The freeing function is a template argument, so the deleter has no state and the unique_ptr
// needs no function pointer at run time.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};

// Exporter output depends on the label, so this must equal the server's label byte for byte or the
// key comparison fails.
constexpr std::string_view kLabel = "EXTRACTOR-dtls_srtp";

// Writes n bytes as 3n - 1 characters: the two bytes 0x0a 0xff become "0A:FF" in upper case.
std::string Hex(const uint8_t* md, size_t n, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ':';
    s += digits[md[i] >> 4];
    s += digits[md[i] & 0xf];
  }
  return s;
}

std::string FingerprintOf(X509* cert, bool upper = true) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  return Hex(md, n, upper);
}

// The defaults describe a client the server accepts; each failure case overrides a single field.
struct ClientOptions {
  // Null leaves the use_srtp extension out of the ClientHello altogether.
  const char* srtp_profiles = "SRTP_AEAD_AES_128_GCM";
  // What Chromium's DTLS client offers, RSA suites included.
  const char* ciphers =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
      "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
  // When false, the client has nothing to present when the server, which insists on a certificate,
  // asks for one.
  bool with_certificate = true;
  bool accept_server = true;
};

// The browser's side: an OpenSSL DTLS 1.2 client with its own self-signed
// ECDSA certificate, over memory BIOs (a flight it writes at once goes out
// as one datagram, which DTLS allows).
class TestClient {
 public:
  explicit TestClient(const ClientOptions& o = {}) {
    ctx_.reset(SSL_CTX_new(DTLS_client_method()));
    SSL_CTX* c = ctx_.get();
    SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, o.ciphers);
    if (o.srtp_profiles != nullptr) {
      EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(c, o.srtp_profiles), 0);
    }
    if (o.with_certificate) {
      key_.reset(EVP_EC_gen("P-256"));
      cert_.reset(X509_new());
      X509_set_version(cert_.get(), X509_VERSION_3);
      ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 7);
      X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
      X509_NAME* name = X509_get_subject_name(cert_.get());
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
      // Subject and issuer are the same name because the certificate is self-signed. Signing comes
      // last, since the signature covers all the fields set before it.
      X509_set_issuer_name(cert_.get(), name);
      X509_set_pubkey(cert_.get(), key_.get());
      X509_sign(cert_.get(), key_.get(), EVP_sha256());
      // The context takes its own references to certificate and key; cert_ stays here as well
      // because Fingerprint() hashes it later.
      EXPECT_EQ(SSL_CTX_use_certificate(c, cert_.get()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(c, key_.get()), 1);
    }
    // The callback's result replaces OpenSSL's own verdict, which would reject a self-signed
    // certificate: 1 accepts whatever the server shows, 0 aborts the handshake with an alert. The
    // unary plus turns the two lambdas, which have different types, into one function pointer type
    // so that ?: can choose between them.
    SSL_CTX_set_verify(
        c, SSL_VERIFY_PEER,
        o.accept_server ? +[](int, X509_STORE_CTX*) { return 1; } : +[](int, X509_STORE_CTX*) { return 0; });
    ssl_.reset(SSL_new(c));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // An empty buffer has to read as "nothing yet, try again" (-1). Reported as end of file, it
    // would look like a lost connection in the middle of the handshake.
    BIO_set_mem_eof_return(rbio_, -1);
    // Ownership of both BIOs passes to the SSL object, so the raw pointers stay valid as long as
    // ssl_ does and are not freed here.
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    SSL_set_connect_state(ssl_.get());
    // A memory BIO knows no path MTU to report, so the query is turned off and the figure set by
    // hand.
    SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl_.get(), 1200);
  }

  std::string Fingerprint(bool upper = true) const { return cert_ ? FingerprintOf(cert_.get(), upper) : ""; }
  SSL* Ssl() const { return ssl_.get(); }
  // In a full DTLS 1.2 handshake the server's Finished comes last, so once this is true the server
  // has already accepted the client's certificate and Finished.
  bool Connected() const { return SSL_is_init_finished(ssl_.get()); }

  // The ClientHello.
  std::vector<Bytes> Start() { return Step(); }

  // Writes and processes one datagram at a time: a memory BIO keeps no boundaries, so two written
  // together would be read as one.
  std::vector<Bytes> Receive(const std::vector<Bytes>& datagrams) {
    std::vector<Bytes> out;
    for (const Bytes& d : datagrams) {
      BIO_write(rbio_, d.data(), static_cast<int>(d.size()));
      for (Bytes& o : Step()) out.push_back(std::move(o));
    }
    return out;
  }

  std::vector<Bytes> Send(std::string_view app_data) {
    SSL_write(ssl_.get(), app_data.data(), static_cast<int>(app_data.size()));
    return Drain();
  }
  // Sends our close_notify and does not wait for the peer's.
  std::vector<Bytes> Close() {
    SSL_shutdown(ssl_.get());
    return Drain();
  }

  // Both directions' key || salt, as the client derives them.
  std::pair<Bytes, Bytes> WriteAndReadKeys(size_t salt_len) {
    // With a 12-byte salt the export is 56 bytes: client key 0..15, server key 16..31, client salt
    // 32..43, server salt 44..55. The first result joins 0..15 with 32..43 and should equal the
    // server's `remote`; the second joins 16..31 with 44..55 and should equal its `local`.
    const size_t key_len = 16;
    Bytes m(2 * (key_len + salt_len));
    EXPECT_EQ(SSL_export_keying_material(ssl_.get(), m.data(), m.size(), kLabel.data(), kLabel.size(), nullptr, 0, 0),
              1);
    Bytes client(m.begin(), m.begin() + key_len);
    client.insert(client.end(), m.begin() + 2 * key_len, m.begin() + 2 * key_len + salt_len);
    Bytes server(m.begin() + key_len, m.begin() + 2 * key_len);
    server.insert(server.end(), m.begin() + 2 * key_len + salt_len, m.end());
    return {client, server};
  }

 private:
  // Advances the client as far as its input allows. The handshake result is ignored because
  // stopping for more input is normal; tests judge the outcome by Connected() and the server's
  // state.
  std::vector<Bytes> Step() {
    if (!Connected()) {
      SSL_do_handshake(ssl_.get());
    } else {
      char buf[2048];
      while (SSL_read(ssl_.get(), buf, sizeof buf) > 0) {
      }
    }
    // The error queue belongs to the thread, which client and server share here, so nothing may be
    // left in it for a later call to find.
    ERR_clear_error();
    return Drain();
  }
  std::vector<Bytes> Drain() {
    std::vector<Bytes> out;
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the bytes are copied out before the reset
    // discards them. The result holds one datagram, or none if nothing was written.
    const long n = BIO_get_mem_data(wbio_, &data);
    if (n > 0) out.emplace_back(data, data + n);
    (void)BIO_reset(wbio_);
    return out;
  }

  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>> ctx_;
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> key_;
  std::unique_ptr<X509, Deleter<X509_free>> cert_;
  std::unique_ptr<SSL, Deleter<SSL_free>> ssl_;
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;
};

// Made on the first call and kept for the whole run, so every DTLS test uses the same certificate,
// as connections in one process do.
std::shared_ptr<DtlsContext> Context() {
  static std::shared_ptr<DtlsContext> ctx = [] {
    auto c = DtlsContext::Create();
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }();
  return ctx;
}

// Passes datagrams back and forth, starting with `to_server`, until neither
// side has more to say; every datagram of ours must fit the MTU.
void Exchange(TestClient& client, DtlsServer& server, std::vector<Bytes> to_server) {
  // A full handshake takes two rounds: ClientHello against the server's first flight, then the
  // client's flight against the server's Finished, after which the client is silent. The limit of
  // 10 stops two ends that keep answering each other.
  for (int round = 0; round < 10 && !to_server.empty(); ++round) {
    std::vector<Bytes> to_client;
    for (const Bytes& d : to_server) {
      for (Bytes& o : server.Feed(d)) {
        EXPECT_LE(o.size(), 1200u);
        to_client.push_back(std::move(o));
      }
    }
    to_server = client.Receive(to_client);
  }
}

TEST(DtlsContext, FingerprintIsTheCertificatesSha256) {
  auto ctx = Context();
  const std::string& fp = ctx->Fingerprint();
  // 32 digest bytes give 64 hex digits and 31 colons, 95 characters.
  ASSERT_EQ(fp.size(), 95u);
  for (size_t i = 0; i < fp.size(); ++i) {
    // Each byte takes three places, two digits and a colon, so the colons are at 2, 5, 8 and so
    // on.
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':') << i;
    } else {
      EXPECT_TRUE(std::isdigit(fp[i]) || (fp[i] >= 'A' && fp[i] <= 'F')) << i;
    }
  }
  // What the client sees on the wire is what we put in the answer.
  TestClient client;
  auto server = ctx->NewServer(client.Fingerprint());
  Exchange(client, *server, client.Start());
  ASSERT_TRUE(client.Connected());
  // A borrowed pointer: it belongs to the client's SSL object and must not be freed.
  X509* seen = SSL_get0_peer_certificate(client.Ssl());
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(FingerprintOf(seen), fp);
}

Bytes RtpPacket(uint16_t seq) {
  // A 12-byte RTP header: version 2 with no extras, payload type 96, the sequence number high byte
  // first, the timestamp, then the SSRC 0x11223344. The 100 payload bytes depend on `seq`, so
  // packets with different numbers differ in content too.
  Bytes p = {0x80, 0x60, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x10, 0, 0x11, 0x22,
             0x33, 0x44};
  for (int i = 0; i < 100; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// A sender report (RFC 3550 §6.4.1) without report blocks.
Bytes RtcpPacket() {
  // The length field counts 32-bit words less one: 28 bytes are 7 words, hence 6. The SSRC is the
  // one RtpPacket uses.
  return {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 1,  2,  3,  4,  5,  6,
          7,    8,   9,    10,   11,   12,   13,   14,   15, 16, 17, 18, 19, 20};
}

// Protects `packet` with `out` and opens it with `in`: the plain text comes back.
void RoundTrip(SrtpSession& out, SrtpSession& in, const Bytes& packet, bool rtcp) {
  Bytes buf = packet;
  // Protection works in place and lengthens the packet, so the buffer needs room behind it. The
  // sealed and opened lengths come back as results; the buffer itself keeps its size.
  buf.resize(packet.size() + kSrtpMaxTrailer);
  auto sealed = rtcp ? out.ProtectRtcp(buf, packet.size()) : out.ProtectRtp(buf, packet.size());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  ASSERT_GT(*sealed, packet.size());
  // The header stays readable, but the packet as a whole must change: an authentication tag alone,
  // without encryption, would fail here.
  EXPECT_NE(Bytes(buf.begin(), buf.begin() + packet.size()), packet);
  auto opened = rtcp ? in.UnprotectRtcp(buf, *sealed) : in.UnprotectRtp(buf, *sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *opened), packet);
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
// null returned; callers must check before using the session.
std::unique_ptr<SrtpSession> Session(SrtpProfile p, const Bytes& key, SrtpSession::Direction d) {
  auto s = SrtpSession::Create(p, key, d);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(DtlsServer, HandshakeDerivesTheClientsKeysAndSrtpFlowsBothWays) {
  using Dir = SrtpSession::Direction;
  struct Case {
    const char* offered;
    SrtpProfile profile;
    size_t salt_len;
  } cases[] = {
      {"SRTP_AEAD_AES_128_GCM", SrtpProfile::kAeadAes128Gcm, 12},
      {"SRTP_AES128_CM_SHA1_80", SrtpProfile::kAes128CmHmacSha1_80, 14},
      // A browser's list: ours decides, GCM first.
      {"SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32:SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_128_GCM",
       SrtpProfile::kAeadAes128Gcm, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    TestClient client({.srtp_profiles = c.offered});
    // The offer's fingerprint may come in lower case.
    auto server = Context()->NewServer(client.Fingerprint(/*upper=*/false));
    Exchange(client, *server, client.Start());
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(server->GetState(), State::kConnected) << server->FailureReason();
    // Both ends support several suites; this one wins because it heads the server's list and the
    // server's preference counts.
    EXPECT_STREQ(SSL_get_cipher_name(client.Ssl()), "ECDHE-ECDSA-AES128-GCM-SHA256");
    // The server's Finished is the last flight and expects no answer, so no retransmission timer
    // may be left running.
    EXPECT_EQ(server->NextTimeout(), std::nullopt);
    ASSERT_TRUE(server->Keys());
    const SrtpKeys& keys = *server->Keys();
    EXPECT_EQ(keys.profile, c.profile);
    auto [client_write, server_write] = client.WriteAndReadKeys(c.salt_len);
    EXPECT_EQ(keys.remote, client_write);
    EXPECT_EQ(keys.local, server_write);
    EXPECT_NE(keys.local, keys.remote);

    // A session serves one direction, so two-way traffic takes four. `remote` is the key the
    // client writes with, so it goes to client_out and server_in; `local` goes to the other pair.
    auto client_out = Session(c.profile, keys.remote, Dir::kOutbound);
    auto server_in = Session(c.profile, keys.remote, Dir::kInbound);
    auto server_out = Session(c.profile, keys.local, Dir::kOutbound);
    auto client_in = Session(c.profile, keys.local, Dir::kInbound);
    ASSERT_TRUE(client_out && server_in && server_out && client_in);
    RoundTrip(*client_out, *server_in, RtpPacket(1), false);
    RoundTrip(*client_out, *server_in, RtcpPacket(), true);
    RoundTrip(*server_out, *client_in, RtpPacket(1), false);
    RoundTrip(*server_out, *client_in, RtcpPacket(), true);
    // The server's own key does not open what the client sends.
    Bytes buf = RtpPacket(2);
    buf.resize(buf.size() + kSrtpMaxTrailer);
    // The length is taken from a fresh packet because `buf` already includes the trailer space.
    auto sealed = client_out->ProtectRtp(buf, RtpPacket(2).size());
    ASSERT_TRUE(sealed);
    // client_in holds the server's write key, so authentication of a packet sealed with the
    // client's key must fail.
    EXPECT_TRUE(client_in->UnprotectRtp(buf, *sealed).error().Is(kErrSrtp));

    // Once connected: junk and application data are dropped, a
    // close_notify closes, and nothing is heard after that.
    std::mt19937 rng(7);
    Bytes junk(64);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(rng());
    // The generator's fixed seed makes the junk the same in every run. It does not form a valid
    // record, and a connected server has to survive it.
    server->Feed(junk);
    for (const Bytes& d : client.Send("hello")) server->Feed(d);
    EXPECT_EQ(server->GetState(), State::kConnected) << server->FailureReason();
    for (const Bytes& d : client.Close()) server->Feed(d);
    EXPECT_EQ(server->GetState(), State::kClosed);
    // Even a well-formed ClientHello gets no answer: Feed returns before it reaches OpenSSL once
    // the state is kClosed.
    EXPECT_TRUE(server->Feed(TestClient().Start().at(0)).empty());
  }
}

TEST(DtlsServer, HandshakeFailuresLeaveNoKeys) {
  struct Case {
    const char* name;
    ClientOptions options;
    bool wrong_fingerprint;
    const char* reason;  // a part of FailureReason
  } cases[] = {
      {"certificate not the one in the offer", {}, true, "does not match"},
      {"no certificate", {.with_certificate = false}, false, "certificate"},
      {"client refuses our certificate", {.accept_server = false}, false, "alert"},
      {"no common SRTP profile", {.srtp_profiles = "SRTP_AES128_CM_SHA1_32"}, false, "SRTP"},
      {"no use_srtp at all", {.srtp_profiles = nullptr}, false, "SRTP"},
      {"no ECDSA cipher suite", {.ciphers = "ECDHE-RSA-AES128-GCM-SHA256"}, false, "cipher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(c.options);
    TestClient other;
    // The fingerprint of `other` is well formed but belongs to a different certificate, so only
    // the comparison can fail.
    auto server = Context()->NewServer(c.wrong_fingerprint ? other.Fingerprint() : client.Fingerprint());
    Exchange(client, *server, client.Start());
    EXPECT_EQ(server->GetState(), State::kFailed);
    // Only a fragment is compared, since several of these reasons carry OpenSSL's own error text.
    EXPECT_NE(server->FailureReason().find(c.reason), std::string::npos) << server->FailureReason();
    EXPECT_FALSE(server->Keys());
    EXPECT_EQ(server->NextTimeout(), std::nullopt);
    // kFailed is final: neither a new ClientHello nor a timeout may make the server speak again.
    EXPECT_TRUE(server->Feed(TestClient().Start().at(0)).empty());
    EXPECT_TRUE(server->OnTimeout().empty());
  }
}

TEST(DtlsServer, GarbageFailsOrIsIgnoredAndNeverBreaksTheNextHandshake) {
  TestClient probe;
  const Bytes hello = probe.Start().at(0);
  // Makes sure that the fixed offsets used below, up to byte 24, lie within the message.
  ASSERT_GT(hello.size(), 40u);
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {0x16}},
      {"record header only", Bytes(hello.begin(), hello.begin() + 13)},
      {"truncated record", Bytes(hello.begin(), hello.begin() + 20)},
      {"half a ClientHello", Bytes(hello.begin(), hello.begin() + hello.size() / 2)},
      {"all but one byte", Bytes(hello.begin(), hello.end() - 1)},
  };
  // Inconsistent lengths inside an intact record: handshake message length
  // (bytes 14..16) and fragment length (bytes 22..24).
  for (size_t at : {14u, 22u, 24u}) {
    Bytes b = hello;
    // The same flipped bit weighs differently by position: in byte 14, the top of a three-byte
    // length, it changes the value by 0x400000 (4,194,304); in byte 24, the lowest of its field,
    // by 64.
    b[at] ^= 0x40;
    cases.emplace_back("ClientHello with byte " + std::to_string(at) + " changed", b);
  }
  std::mt19937 rng(1);
  for (size_t len : {1u, 13u, 100u, 1500u}) {
    Bytes b(len);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    cases.emplace_back("random " + std::to_string(len), b);
    // The one-byte datagram has no room for the three header bytes set next.
    if (len < 3) continue;
    b[0] = 22;  // a handshake record
    // 0xfe 0xfd is DTLS 1.2 on the wire. With type and version plausible, the remaining random
    // bytes, the record length among them, get further into the parser.
    b[1] = 0xfe;
    b[2] = 0xfd;
    cases.emplace_back("random handshake record " + std::to_string(len), b);
  }
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    TestClient client;
    auto server = Context()->NewServer(client.Fingerprint());
    server->Feed(datagram);
    // Either outcome is allowed. A failed server must give a reason and stay failed; one that
    // ignored the input must still complete a handshake with a real client.
    if (server->GetState() == State::kFailed) {
      EXPECT_FALSE(server->FailureReason().empty());
      EXPECT_TRUE(server->Feed(TestClient().Start().at(0)).empty());
      EXPECT_EQ(server->GetState(), State::kFailed);
      continue;
    }
    EXPECT_EQ(server->GetState(), State::kHandshaking);
    Exchange(client, *server, client.Start());
    EXPECT_EQ(server->GetState(), State::kConnected) << server->FailureReason();
  }
}

TEST(DtlsServer, LostFlightIsSentAgainOnTimeout) {
  TestClient client;
  auto server = Context()->NewServer(client.Fingerprint());
  EXPECT_EQ(server->NextTimeout(), std::nullopt);
  // Taken before Feed starts the timer, so the due time must be later. OpenSSL first waits one
  // second; the bound of two leaves slack for a slow machine.
  const auto sent = std::chrono::steady_clock::now();
  std::vector<Bytes> lost = server->Feed(client.Start().at(0));
  ASSERT_FALSE(lost.empty());
  auto due = server->NextTimeout();
  ASSERT_TRUE(due);
  EXPECT_GT(*due, sent);
  EXPECT_LE(*due, sent + std::chrono::seconds(2));
  // An early call is harmless: OpenSSL sees that the timer has not expired and sends nothing.
  EXPECT_TRUE(server->OnTimeout().empty());  // not yet

  // The few extra milliseconds make sure that the timer has run out when OpenSSL compares it with
  // its own clock.
  std::this_thread::sleep_until(*due + std::chrono::milliseconds(5));
  std::vector<Bytes> again = server->OnTimeout();
  ASSERT_FALSE(again.empty());
  size_t lost_bytes = 0, again_bytes = 0;
  for (const Bytes& d : lost) lost_bytes += d.size();
  for (const Bytes& d : again) again_bytes += d.size();
  // Sizes are compared, not bytes, because repeated records carry new sequence numbers.
  EXPECT_EQ(again_bytes, lost_bytes);
  // The client never saw `lost`, so the handshake completes on the repeated flight alone.
  Exchange(client, *server, client.Receive(again));
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(server->GetState(), State::kConnected) << server->FailureReason();
  EXPECT_TRUE(server->Keys());
}

TEST(SrtpSession, RejectsTamperingReplaysAndBadBounds) {
  using Dir = SrtpSession::Direction;
  for (SrtpProfile profile : {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmHmacSha1_80}) {
    SCOPED_TRACE(static_cast<int>(profile));
    // A 16-byte key followed by a 12-byte salt for GCM, or a 14-byte salt for AES-CM.
    const size_t key_len = profile == SrtpProfile::kAeadAes128Gcm ? 28 : 30;
    Bytes key(key_len);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
    auto out = Session(profile, key, Dir::kOutbound);
    auto in = Session(profile, key, Dir::kInbound);
    ASSERT_TRUE(out && in);

    for (bool rtcp : {false, true}) {
      SCOPED_TRACE(rtcp ? "rtcp" : "rtp");
      const Bytes plain = rtcp ? RtcpPacket() : RtpPacket(10);
      Bytes sealed = plain;
      sealed.resize(plain.size() + kSrtpMaxTrailer);
      auto n = rtcp ? out->ProtectRtcp(sealed, plain.size()) : out->ProtectRtp(sealed, plain.size());
      ASSERT_TRUE(n) << n.error().Text();
      sealed.resize(*n);
      // Takes the packet by value: unprotecting writes to the buffer, and `sealed` has to stay
      // intact for the later attempts.
      auto open = [&](Bytes b) { return rtcp ? in->UnprotectRtcp(b, b.size()) : in->UnprotectRtp(b, b.size()); };

      // Offset 14 lies past both the 12-byte RTP header and the 8-byte RTCP one, so the same
      // figure serves both kinds.
      for (size_t at : {size_t{14}, sealed.size() - 1}) {  // payload, tag
        Bytes tampered = sealed;
        tampered[at] ^= 1;
        auto r = open(tampered);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(kErrSrtp));
        EXPECT_NE(r.error().Text().find("status 7"), std::string::npos) << r.error().Text();  // auth_fail
      }
      // Failed attempts do not use up the packet's index.
      ASSERT_TRUE(open(sealed));
      // The same bytes were accepted a moment ago, so only the replay check can refuse them now.
      auto replay = open(sealed);
      ASSERT_FALSE(replay);
      EXPECT_TRUE(replay.error().Is(kErrSrtp));
      EXPECT_NE(replay.error().Text().find("replay"), std::string::npos) << replay.error().Text();
    }

    // We resend packets from our history: protecting an index again is allowed.
    Bytes twice = RtpPacket(20);
    twice.resize(twice.size() + kSrtpMaxTrailer);
    EXPECT_TRUE(out->ProtectRtp(twice, RtpPacket(20).size()));
    // Starts from the plain packet again, because the first call sealed the buffer in place.
    twice = RtpPacket(20);
    twice.resize(twice.size() + kSrtpMaxTrailer);
    EXPECT_TRUE(out->ProtectRtp(twice, RtpPacket(20).size()));

    // Bounds: the canary after the span must never be touched.
    Bytes store = RtpPacket(30);
    const size_t len = store.size();
    // Fills the trailer space and 8 bytes beyond it with 0xee, so that a stray write shows up in
    // the check below.
    store.resize(len + kSrtpMaxTrailer + 8, 0xee);
    // One byte less than the full trailer allowance, which must already be refused.
    std::span<uint8_t> tight(store.data(), len + kSrtpMaxTrailer - 1);
    EXPECT_TRUE(out->ProtectRtp(tight, len).error().Is(kErrSrtp));
    EXPECT_TRUE(out->ProtectRtcp(tight, len).error().Is(kErrSrtp));
    // Here the claimed packet length exceeds the span itself, which must be caught before anything
    // is read or written.
    EXPECT_TRUE(out->ProtectRtp(tight, tight.size() + 1).error().Is(kErrSrtp));
    EXPECT_TRUE(in->UnprotectRtp(tight, tight.size() + 1).error().Is(kErrSrtp));
    EXPECT_TRUE(in->UnprotectRtcp(tight, tight.size() + 1).error().Is(kErrSrtp));
    // Both lengths are shorter than either header: RTP needs 12 bytes, RTCP 8.
    for (size_t short_len : {size_t{0}, size_t{7}}) {
      EXPECT_TRUE(out->ProtectRtp(store, short_len).error().Is(kErrSrtp));
      EXPECT_TRUE(in->UnprotectRtp(store, short_len).error().Is(kErrSrtp));
      EXPECT_TRUE(in->UnprotectRtcp(store, short_len).error().Is(kErrSrtp));
    }
    // Refused calls must leave no trace: the packet is still plain and the filler unchanged.
    EXPECT_EQ(Bytes(store.begin(), store.begin() + len), RtpPacket(30));
    for (size_t i = len; i < store.size(); ++i) ASSERT_EQ(store[i], 0xee) << i;

    // One byte either side of the right length, and none: 27, 29 and 0 for GCM, 29, 31 and 0 for
    // AES-CM.
    for (size_t bad_len : {key_len - 1, key_len + 1, size_t{0}}) {
      auto s = SrtpSession::Create(profile, Bytes(bad_len, 1), Dir::kInbound);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(kErrSrtp));
    }
  }
}

}  // namespace
}  // namespace kestrune::webrtc
