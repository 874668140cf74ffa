/*
 * Signs pubsub messages, checks their signatures and derives message ids and sequence-number
 * bytes. Signing and verifying both rebuild the signed bytes through SigningInput, so they agree
 * only while the same fields stay present with the same values. The author's public key comes from
 * the message when it carries one, otherwise from the peer ID in from.
 */
#include "lib/pubsub/sign.h"

#include <string_view>

namespace kestrune::pubsub {

namespace {
constexpr std::string_view kSignPrefix = "libp2p-pubsub:";
}

Bytes SigningInput(const WireMessage& m) {
  Bytes out(kSignPrefix.begin(), kSignPrefix.end());
  const Bytes body = m.Encode(/*with_auth=*/false);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<WireMessage> SignMessage(const p2p::PrivateKey& key, const p2p::PeerId& self, std::string topic, Bytes data,
                                Bytes seqno) {
  WireMessage m;
  m.from = self.Raw();
  m.data = std::move(data);
  m.seqno = std::move(seqno);
  m.topic = std::move(topic);
  // The four signed fields must be set by now; signature and key can follow because SigningInput
  // leaves them out.
  auto sig = key.Sign(SigningInput(m));
  if (!sig) return sig.error().Wrap("pubsub: sign");
  m.signature = std::move(*sig);
  if (!self.ExtractPublicKey()) {
    auto pub = key.GetPublic();
    if (!pub) return pub.error();
    m.key = pub->Marshal();
  }
  return m;
}

Result<p2p::PeerId> VerifyMessage(const WireMessage& m) {
  if (!m.from) return Error::Msg("pubsub: message without from");
  if (!m.seqno || m.seqno->size() != kSeqnoSize) return Error::Msg("pubsub: message without an 8-byte seqno");
  if (!m.topic) return Error::Msg("pubsub: message without topic");
  if (!m.signature) return Error::Msg("pubsub: unsigned message");
  auto from = p2p::PeerId::FromBytes(*m.from);
  if (!from) return Error::Msg("pubsub: bad from");
  Result<p2p::PublicKey> pub = Error::Msg("pubsub: no key");
  if (m.key) {
    pub = p2p::PublicKey::Unmarshal(*m.key);
    if (!pub) return Error::Msg("pubsub: bad key");
    // Ties the attached key to the claimed author. Without it, a message signed with one peer's
    // key could name another in from.
    if (!from->MatchesPublicKey(*pub)) return Error::Msg("pubsub: key does not match from");
  } else {
    pub = from->ExtractPublicKey();
    if (!pub) return Error::Msg("pubsub: no key for from");
  }
  if (!pub->Verify(SigningInput(m), *m.signature)) return Error::Msg("pubsub: bad signature");
  return std::move(*from);
}

// Gives the same id whether the key is inlined in from or attached, since both end as key bytes
// followed by seqno. An attached key that fails to parse is an error, with no fallback to from.
Result<Bytes> MessageId(const WireMessage& m) {
  if (!m.seqno) return Error::Msg("pubsub: message without seqno");
  Result<p2p::PublicKey> pub = Error::Msg("pubsub: no key");
  if (m.key) {
    pub = p2p::PublicKey::Unmarshal(*m.key);
  } else if (m.from) {
    auto from = p2p::PeerId::FromBytes(*m.from);
    if (from) pub = from->ExtractPublicKey();
  }
  if (!pub) return Error::Msg("pubsub: no author key for the message id");
  Bytes id = pub->Marshal();
  id.insert(id.end(), m.seqno->begin(), m.seqno->end());
  return id;
}

Bytes SeqnoBytes(uint64_t n) {
  Bytes out(kSeqnoSize);
  // Big-endian, highest byte first: 7 becomes seven zero bytes and then 07.
  for (size_t i = 0; i < kSeqnoSize; ++i) out[i] = static_cast<uint8_t>(n >> (8 * (kSeqnoSize - 1 - i)));
  return out;
}

}  // namespace kestrune::pubsub
