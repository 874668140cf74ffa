#include "lib/webrtc/srtp.h"

#include <srtp2/srtp.h>

#include <array>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::webrtc {
namespace {

// libsrtp's own bound for RTP; SRTCP adds its 4-byte index to a tag of at
// most 16 bytes, and we use no MKI, so the same room covers both.
static_assert(kSrtpMaxTrailer >= SRTP_MAX_TRAILER_LEN);

// RFC 3550 §5.1 and §6.4: fixed headers shorter than these are not packets.
constexpr size_t kMinRtpHeader = 12;
constexpr size_t kMinRtcpHeader = 8;

std::string_view StatusName(srtp_err_status_t st) {
  switch (st) {
    case srtp_err_status_fail:
      return "fail";
    case srtp_err_status_bad_param:
      return "bad_param";
    case srtp_err_status_alloc_fail:
      return "alloc_fail";
    case srtp_err_status_init_fail:
      return "init_fail";
    case srtp_err_status_auth_fail:
      return "auth_fail";
    case srtp_err_status_cipher_fail:
      return "cipher_fail";
    case srtp_err_status_replay_fail:
      return "replay_fail";
    case srtp_err_status_replay_old:
      return "replay_old";
    case srtp_err_status_no_ctx:
      return "no_ctx";
    case srtp_err_status_key_expired:
      return "key_expired";
    case srtp_err_status_parse_err:
      return "parse_err";
    case srtp_err_status_bad_mki:
      return "bad_mki";
    default:
      return "error";
  }
}

Error SrtpError(std::string_view what, srtp_err_status_t st) {
  return Error::Of(kErrSrtp, fmt::format("srtp: {}: status {} ({})", what, static_cast<int>(st), StatusName(st)));
}

srtp_err_status_t InitOnce() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
    status = srtp_init();
    if (status != srtp_err_status_ok) return;
    // libsrtp on NSS (as Debian builds it) opens NSS with each cipher and
    // shuts it down with the last one, loading and unloading its modules:
    // milliseconds whenever the session count drops to zero. A session held
    // for the life of the process keeps NSS open.
    static srtp_t keeper = nullptr;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    std::array<unsigned char, SRTP_MAX_KEY_LEN> key{};
    policy.key = key.data();
    policy.ssrc.type = ssrc_any_inbound;
    policy.window_size = 128;
    status = srtp_create(&keeper, &policy);
  });
  return status;
}

enum class Op { kProtect, kUnprotect };
enum class Kind { kRtp, kRtcp };

}  // namespace

struct SrtpSession::Impl {
  srtp_t session = nullptr;
  ~Impl() {
    if (session != nullptr) srtp_dealloc(session);
  }

  Result<size_t> Run(Op op, Kind kind, std::span<uint8_t> buf, size_t len) {
    const std::string_view what = op == Op::kProtect ? (kind == Kind::kRtp ? "protect rtp" : "protect rtcp")
                                                     : (kind == Kind::kRtp ? "unprotect rtp" : "unprotect rtcp");
    if (len > buf.size()) {
      return Error::Of(kErrSrtp, fmt::format("srtp: {}: length {} exceeds the buffer of {}", what, len, buf.size()));
    }
    if (len < (kind == Kind::kRtp ? kMinRtpHeader : kMinRtcpHeader)) {
      return Error::Of(kErrSrtp, fmt::format("srtp: {}: packet of {} bytes is too short", what, len));
    }
    if (len > static_cast<size_t>(INT_MAX) - kSrtpMaxTrailer) {
      return Error::Of(kErrSrtp, fmt::format("srtp: {}: packet of {} bytes is too long", what, len));
    }
    if (op == Op::kProtect && buf.size() - len < kSrtpMaxTrailer) {
      return Error::Of(kErrSrtp, fmt::format("srtp: {}: buffer leaves {} bytes for the trailer, {} needed", what,
                                             buf.size() - len, kSrtpMaxTrailer));
    }
    int n = static_cast<int>(len);
    srtp_err_status_t st;
    if (op == Op::kProtect) {
      st = kind == Kind::kRtp ? srtp_protect(session, buf.data(), &n) : srtp_protect_rtcp(session, buf.data(), &n);
    } else {
      st = kind == Kind::kRtp ? srtp_unprotect(session, buf.data(), &n) : srtp_unprotect_rtcp(session, buf.data(), &n);
    }
    if (st != srtp_err_status_ok) return SrtpError(what, st);
    if (n < 0 || static_cast<size_t>(n) > buf.size()) return SrtpError(what, srtp_err_status_fail);
    return static_cast<size_t>(n);
  }
};

SrtpSession::SrtpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SrtpSession::~SrtpSession() = default;

Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(SrtpProfile profile, ByteView key_salt, Direction direction) {
  if (srtp_err_status_t st = InitOnce(); st != srtp_err_status_ok) return SrtpError("init", st);
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  size_t want = 0;
  switch (profile) {
    case SrtpProfile::kAes128CmHmacSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
      want = SRTP_AES_ICM_128_KEY_LEN_WSALT;
      break;
    case SrtpProfile::kAeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
      want = SRTP_AES_GCM_128_KEY_LEN_WSALT;
      break;
  }
  if (want == 0 || key_salt.size() != want) {
    return Error::Of(kErrSrtp, fmt::format("srtp: key and salt of {} bytes, {} expected", key_salt.size(), want));
  }
  // libsrtp derives the session keys while it creates the session; the
  // master key need not outlive this call.
  std::array<unsigned char, SRTP_MAX_KEY_LEN> key{};
  std::memcpy(key.data(), key_salt.data(), key_salt.size());
  policy.key = key.data();
  policy.ssrc.type = direction == Direction::kInbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.window_size = 1024;
  // We resend packets from our own history (NACK) under the same index.
  policy.allow_repeat_tx = direction == Direction::kOutbound ? 1 : 0;
  policy.next = nullptr;

  auto impl = std::make_unique<Impl>();
  const srtp_err_status_t st = srtp_create(&impl->session, &policy);
  std::memset(key.data(), 0, key.size());
  if (st != srtp_err_status_ok) {
    impl->session = nullptr;
    return SrtpError("create", st);
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(std::move(impl)));
}

Result<size_t> SrtpSession::ProtectRtp(std::span<uint8_t> buf, size_t len) {
  return impl_->Run(Op::kProtect, Kind::kRtp, buf, len);
}

Result<size_t> SrtpSession::ProtectRtcp(std::span<uint8_t> buf, size_t len) {
  return impl_->Run(Op::kProtect, Kind::kRtcp, buf, len);
}

Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> buf, size_t len) {
  return impl_->Run(Op::kUnprotect, Kind::kRtp, buf, len);
}

Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> buf, size_t len) {
  return impl_->Run(Op::kUnprotect, Kind::kRtcp, buf, len);
}

}  // namespace kestrune::webrtc
