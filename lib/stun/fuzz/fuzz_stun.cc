#include <cstddef>
#include <cstdint>

#include "lib/stun/stun.h"

// Hostile datagrams on a TURN/ICE port: every getter on whatever parses, the
// integrity check, ChannelData, and a rebuild of the parsed attributes that
// must parse again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::stun;
  const kestrune::ByteView in(data, size);
  (void)Classify(in);
  if (auto cd = ParseChannelData(in)) {
    kestrune::Bytes out;
    AppendChannelData(out, cd->channel, cd->data);
    if (ParseChannelData(out)->data.size() != cd->data.size()) __builtin_trap();
  }
  auto m = Message::Parse(in);
  if (!m) return 0;
  for (uint16_t t : {attr::kXorMappedAddress, attr::kXorPeerAddress, attr::kXorRelayedAddress}) {
    (void)m->GetXorAddress(t);
  }
  (void)m->GetMappedAddress();
  (void)m->GetText(attr::kUsername);
  (void)m->GetErrorCode();
  (void)m->GetLifetime();
  (void)m->GetChannelNumber();
  (void)m->GetRequestedTransport();
  (void)m->GetUnknownAttributes();
  (void)m->GetXorPeerAddresses();
  const uint16_t known[] = {attr::kUsername, attr::kRealm};
  (void)m->UnknownRequired(known);
  const uint8_t key[] = {1, 2, 3};
  (void)m->CheckIntegrity(key);

  // The rebuild adds two attributes (32 bytes): keep within the limits.
  if (m->Attributes().size() + 2 > kMaxAttributes || size > 65000) return 0;
  Builder b(m->GetClass(), m->Method(), m->Transaction());
  for (const auto& a : m->Attributes()) {
    if (a.type != attr::kMessageIntegrity && a.type != attr::kFingerprint) b.Add(a.type, a.value);
  }
  b.AddIntegrity(key).AddFingerprint();
  auto again = Message::Parse(b.Data());
  if (!again || !again->CheckIntegrity(key) || again->Method() != m->Method()) __builtin_trap();
  return 0;
}
