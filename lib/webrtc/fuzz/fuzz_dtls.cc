#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/webrtc/dtls.h"
#include "lib/webrtc/srtp.h"

// Hostile datagrams on a media port. The input is a run of datagrams, each
// behind a two-byte big-endian length, fed to one fresh DTLS server; the
// whole input is also offered to inbound SRTP and SRTCP sessions, and what an
// outbound session protects must come back intact through an inbound one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  using namespace kestrune::webrtc;
  static std::shared_ptr<DtlsContext> ctx = [] {
    auto c = DtlsContext::Create();
    if (!c) __builtin_trap();
    return *c;
  }();

  auto server = ctx->NewServer(ctx->Fingerprint());
  const uint8_t* p = data;
  size_t left = size;
  while (left >= 2 && server->GetState() != DtlsServer::State::kFailed) {
    size_t n = static_cast<size_t>(p[0]) << 8 | p[1];
    p += 2;
    left -= 2;
    n = n < left ? n : left;
    for (const Bytes& d : server->Feed(ByteView(p, n))) {
      if (d.empty() || d.size() > 1200) __builtin_trap();
    }
    p += n;
    left -= n;
  }
  (void)server->NextTimeout();
  if (server->GetState() == DtlsServer::State::kFailed && server->FailureReason().empty()) __builtin_trap();

  if (size == 0) return 0;
  const SrtpProfile profile = (data[0] & 1) != 0 ? SrtpProfile::kAeadAes128Gcm : SrtpProfile::kAes128CmHmacSha1_80;
  const size_t key_len = profile == SrtpProfile::kAeadAes128Gcm ? 28 : 30;
  uint8_t key[30];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i * 29 + 3);
  auto in = SrtpSession::Create(profile, ByteView(key, key_len), SrtpSession::Direction::kInbound);
  auto out = SrtpSession::Create(profile, ByteView(key, key_len), SrtpSession::Direction::kOutbound);
  if (!in || !out) __builtin_trap();

  // Exactly as large as the packet, so that any read or write past it is caught.
  Bytes buf(data, data + size);
  (void)(*in)->UnprotectRtp(buf, buf.size());
  buf.assign(data, data + size);
  (void)(*in)->UnprotectRtcp(buf, buf.size());

  for (bool rtcp : {false, true}) {
    Bytes sealed(data, data + size);
    sealed.resize(size + kSrtpMaxTrailer);
    auto n = rtcp ? (*out)->ProtectRtcp(sealed, size) : (*out)->ProtectRtp(sealed, size);
    if (!n) continue;
    sealed.resize(*n);
    auto m = rtcp ? (*in)->UnprotectRtcp(sealed, sealed.size()) : (*in)->UnprotectRtp(sealed, sealed.size());
    if (!m || *m != size || std::memcmp(sealed.data(), data, size) != 0) __builtin_trap();
  }
  return 0;
}
