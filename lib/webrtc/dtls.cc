#include "lib/webrtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace kestrune::webrtc {
namespace {

template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;

// Flights must fit one datagram on the path: a TURN relay or VPN in the way
// takes its share of the usual 1500, and browsers use the same figure.
constexpr long kLinkMtu = 1200;

// RFC 5764 §4.2.
constexpr std::string_view kExporterLabel = "EXTRACTOR-dtls_srtp";

// Ours first; Chromium and Firefox both offer these with an ECDSA
// certificate, GCM at the head of their lists.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA";
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Empties the thread's OpenSSL error queue on the way in and out, so that
// one connection never reads another's errors.
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

std::string TakeErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

Error ContextError(std::string_view what) {
  std::string errors = TakeErrors();
  return Error::Of(kErrDtls, fmt::format("dtls: {}{}{}", what, errors.empty() ? "" : ": ", errors));
}

std::string FormatFingerprint(const uint8_t* md, size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ':';
    s += "0123456789ABCDEF"[md[i] >> 4];
    s += "0123456789ABCDEF"[md[i] & 0xf];
  }
  return s;
}

std::optional<std::string> CertFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return std::nullopt;
  return FormatFingerprint(md, n);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Result<X509Ptr> SelfSignedCertificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return ContextError("X509_new");
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return ContextError("serial");
  serial &= 0x7fffffffffffffffULL;  // a positive INTEGER (RFC 5280 §4.1.2.2)
  constexpr long kDay = 24 * 60 * 60;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Browsers check the certificate against the fingerprint only, so its
  // dates matter little; the day of slack covers peers with skewed clocks.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 29 * kDay) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kestrune"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return ContextError("self-signed certificate");
  }
  return cert;
}

// What the certificate check tells the server it runs for (the SSL
// object's app data).
struct FingerprintCheck {
  std::string expected;
  std::string mismatch;  // the reason, once a certificate was refused
};

// The client's certificate is self-signed by design: what binds it to the
// offer is its fingerprint, checked here, so that a wrong one aborts the
// handshake with an alert before our Finished goes out.
int CheckOfferedFingerprint(int, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  auto* check = ssl == nullptr ? nullptr : static_cast<FingerprintCheck*>(SSL_get_app_data(ssl));
  if (check == nullptr || cert == nullptr) return 0;
  const std::optional<std::string> fingerprint = CertFingerprint(cert);
  if (!fingerprint || !EqualIgnoringCase(*fingerprint, check->expected)) {
    check->mismatch = fmt::format("client certificate fingerprint {} does not match the offered {}",
                                  fingerprint.value_or("(none)"), check->expected);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// A datagram BIO without a socket: a read hands out the one datagram being
// fed (or would block), and each write OpenSSL makes — one per datagram on a
// datagram BIO — becomes one outgoing datagram. A memory BIO would blur the
// boundaries of both.
struct DatagramIo {
  ByteView in;
  bool in_pending = false;
  std::vector<Bytes>* out = nullptr;
};

int IoWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* io = static_cast<DatagramIo*>(BIO_get_data(b));
  if (len < 0) return -1;
  if (io->out != nullptr) io->out->emplace_back(data, data + len);
  return len;
}

int IoRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* io = static_cast<DatagramIo*>(BIO_get_data(b));
  if (!io->in_pending || len <= 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  // Like recvfrom: what does not fit the buffer is lost.
  const size_t n = std::min(io->in.size(), static_cast<size_t>(len));
  std::memcpy(out, io->in.data(), n);
  io->in_pending = false;
  return static_cast<int>(n);
}

long IoCtrl(BIO* b, int cmd, long num, void*) {
  auto* io = static_cast<DatagramIo*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return io->in_pending ? static_cast<long>(io->in.size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_MTU:
      return kLinkMtu;
    case BIO_CTRL_DGRAM_SET_MTU:
      return num;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:  // the caller's MTU is already UDP payload
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
      return 0;
    case BIO_CTRL_DGRAM_SET_PEEK_MODE:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      return 1;
    default:
      return 0;
  }
}

int IoCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* DatagramMethod() {
  // Made once and kept for the process: every connection's BIO refers to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrune datagram");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, IoWrite);
    BIO_meth_set_read(m, IoRead);
    BIO_meth_set_ctrl(m, IoCtrl);
    BIO_meth_set_create(m, IoCreate);
    return m;
  }();
  return method;
}

// What one drive of the SSL object left behind for DtlsServer to record.
struct Outcome {
  DtlsServer::State state;
  std::string failure;
  std::optional<SrtpKeys> keys;
};

}  // namespace

struct DtlsContext::Impl {
  SslCtxPtr ctx;
};

struct DtlsServer::Impl {
  SSL* ssl = nullptr;
  DatagramIo io;
  FingerprintCheck check;

  ~Impl() { SSL_free(ssl); }

  Outcome Fail(std::string_view what) const {
    std::string errors = TakeErrors();
    if (!check.mismatch.empty()) return {State::kFailed, check.mismatch, std::nullopt};
    if (errors.empty()) return {State::kFailed, std::string(what), std::nullopt};
    return {State::kFailed, fmt::format("{}: {}", what, errors), std::nullopt};
  }

  // Handles an SSL call's result: more to come, a close, or failure.
  Outcome Interpret(int ret, State current, std::string_view what) const {
    switch (SSL_get_error(ssl, ret)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return {current, {}, std::nullopt};
      case SSL_ERROR_SYSCALL:
        // Our BIO never fails: this is OpenSSL abandoning a message it
        // cannot reassemble, after which its state for the handshake is
        // unusable (the next ClientHello fails with "bad length").
        if (ERR_peek_error() == 0)
          return Fail(fmt::format("{}: malformed handshake message (SSL_ERROR_SYSCALL)", what));
        return Fail(what);
      case SSL_ERROR_ZERO_RETURN:
        return {State::kClosed, "closed by the peer (close_notify)", std::nullopt};
      default:
        return Fail(what);
    }
  }

  // The handshake is done: bind it to the offer and derive the SRTP keys.
  Outcome Complete() {
    X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr) return Fail("no client certificate");
    std::optional<std::string> fingerprint = CertFingerprint(peer);
    if (!fingerprint) return Fail("client certificate digest");
    if (!EqualIgnoringCase(*fingerprint, check.expected)) {  // checked during the handshake already
      SSL_shutdown(ssl);
      return {State::kFailed, "client certificate changed during the handshake", std::nullopt};
    }
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl);
    if (selected == nullptr) return Fail("no SRTP protection profile negotiated (use_srtp)");
    SrtpKeys keys;
    size_t key_len = 16;
    size_t salt_len = 0;
    switch (selected->id) {
      case SRTP_AEAD_AES_128_GCM:
        keys.profile = SrtpProfile::kAeadAes128Gcm;
        salt_len = 12;
        break;
      case SRTP_AES128_CM_SHA1_80:
        keys.profile = SrtpProfile::kAes128CmHmacSha1_80;
        salt_len = 14;
        break;
      default:
        return Fail(fmt::format("unexpected SRTP protection profile {:#06x}", selected->id));
    }
    // client_write_key | server_write_key | client_write_salt | server_write_salt
    std::array<uint8_t, 2 * (16 + 14)> material{};
    const size_t total = 2 * (key_len + salt_len);
    if (SSL_export_keying_material(ssl, material.data(), total, kExporterLabel.data(), kExporterLabel.size(), nullptr,
                                   0, 0) != 1) {
      return Fail("export of SRTP keying material");
    }
    const uint8_t* client_key = material.data();
    const uint8_t* server_key = client_key + key_len;
    const uint8_t* client_salt = server_key + key_len;
    const uint8_t* server_salt = client_salt + salt_len;
    keys.remote.assign(client_key, client_key + key_len);
    keys.remote.insert(keys.remote.end(), client_salt, client_salt + salt_len);
    keys.local.assign(server_key, server_key + key_len);
    keys.local.insert(keys.local.end(), server_salt, server_salt + salt_len);
    OPENSSL_cleanse(material.data(), material.size());
    return {State::kConnected, {}, std::move(keys)};
  }

  // Reads whatever records the datagram holds once connected: application
  // data has no use here (media travels as SRTP beside DTLS) and is dropped;
  // retransmitted client flights make OpenSSL resend our last one.
  Outcome ReadRecords() {
    std::array<char, 4096> sink;
    for (;;) {
      const int n = SSL_read(ssl, sink.data(), static_cast<int>(sink.size()));
      if (n <= 0) return Interpret(n, State::kConnected, "read");
    }
  }

  Outcome Drive(State state) {
    if (state == State::kHandshaking) {
      const int ret = SSL_do_handshake(ssl);
      if (ret != 1) return Interpret(ret, State::kHandshaking, "handshake");
      Outcome done = Complete();
      if (done.state != State::kConnected) return done;
      // Records after the client's Finished in the same datagram.
      Outcome rest = ReadRecords();
      if (rest.state != State::kConnected) return rest;
      return done;
    }
    return ReadRecords();
  }
};

DtlsContext::DtlsContext(std::unique_ptr<Impl> impl, std::string fingerprint)
    : impl_(std::move(impl)), fingerprint_(std::move(fingerprint)) {}

DtlsContext::~DtlsContext() = default;

Result<std::shared_ptr<DtlsContext>> DtlsContext::Create() {
  ErrorQueueScope errors;
  if (DatagramMethod() == nullptr) return ContextError("BIO method");
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return ContextError("ECDSA P-256 key");
  auto cert = SelfSignedCertificate(key.get());
  if (!cert) return cert.error();
  std::optional<std::string> fingerprint = CertFingerprint(cert->get());
  if (!fingerprint) return ContextError("certificate digest");

  SslCtxPtr ctx(SSL_CTX_new(DTLS_server_method()));
  if (!ctx) return ContextError("SSL_CTX_new");
  SSL_CTX* c = ctx.get();
  // Without cookies (RFC 6347 §4.2.1): ICE connectivity checks have already
  // shown that the client owns its address.
  SSL_CTX_clear_options(c, SSL_OP_COOKIE_EXCHANGE);
  SSL_CTX_set_options(
      c, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  // After the handshake a connection reads a record now and then (a
  // retransmitted flight, an alert): its buffers need not stay allocated.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION) != 1) {
    return ContextError("DTLS 1.2 only");
  }
  if (SSL_CTX_use_certificate(c, cert->get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    return ContextError("certificate and key");
  }
  if (SSL_CTX_set_cipher_list(c, kCipherList) != 1) return ContextError("cipher list");
  // Returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(c, kSrtpProfiles) != 0) return ContextError("use_srtp profiles");
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, CheckOfferedFingerprint);

  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(ctx);
  return std::shared_ptr<DtlsContext>(new DtlsContext(std::move(impl), std::move(*fingerprint)));
}

std::unique_ptr<DtlsServer> DtlsContext::NewServer(std::string remote_fingerprint) {
  ErrorQueueScope errors;
  auto impl = std::make_unique<DtlsServer::Impl>();
  impl->check.expected = std::move(remote_fingerprint);
  DtlsServer::Impl& im = *impl;
  std::unique_ptr<DtlsServer> server(new DtlsServer(std::move(impl)));
  auto fail = [&](std::string_view what) {
    Outcome o = im.Fail(what);
    server->state_ = o.state;
    server->failure_ = std::move(o.failure);
    return std::move(server);
  };
  im.ssl = SSL_new(impl_->ctx.get());
  if (im.ssl == nullptr) return fail("SSL_new");
  BIO* bio = BIO_new(DatagramMethod());
  if (bio == nullptr) return fail("BIO_new");
  BIO_set_data(bio, &im.io);
  SSL_set_bio(im.ssl, bio, bio);  // the SSL object owns it now
  SSL_set_accept_state(im.ssl);
  SSL_set_app_data(im.ssl, &im.check);
  SSL_set_options(im.ssl, SSL_OP_NO_QUERY_MTU);
  if (DTLS_set_link_mtu(im.ssl, kLinkMtu) != 1) return fail("link MTU");
  return server;
}

DtlsServer::DtlsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DtlsServer::~DtlsServer() = default;

std::vector<Bytes> DtlsServer::Feed(ByteView datagram) {
  std::vector<Bytes> out;
  if (state_ != State::kHandshaking && state_ != State::kConnected) return out;
  if (datagram.empty()) return out;
  ErrorQueueScope errors;
  Impl& im = *impl_;
  im.io.in = datagram;
  im.io.in_pending = true;
  im.io.out = &out;
  Outcome o = im.Drive(state_);
  im.io = DatagramIo{};
  state_ = o.state;
  if (o.state == State::kFailed || o.state == State::kClosed) failure_ = std::move(o.failure);
  if (o.keys) keys_ = std::move(o.keys);
  return out;
}

std::optional<std::chrono::steady_clock::time_point> DtlsServer::NextTimeout() const {
  if (state_ != State::kHandshaking && state_ != State::kConnected) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(impl_->ssl, &left) != 1) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

std::vector<Bytes> DtlsServer::OnTimeout() {
  std::vector<Bytes> out;
  if (state_ != State::kHandshaking && state_ != State::kConnected) return out;
  ErrorQueueScope errors;
  Impl& im = *impl_;
  im.io.out = &out;
  const int ret = DTLSv1_handle_timeout(im.ssl);
  if (ret < 0) {
    // Too many retransmissions without an answer.
    Outcome o = im.Fail("retransmission");
    state_ = o.state;
    failure_ = std::move(o.failure);
  }
  im.io = DatagramIo{};
  return out;
}

}  // namespace kestrune::webrtc
