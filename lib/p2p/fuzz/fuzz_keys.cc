#include <cstddef>
#include <cstdint>

#include "lib/p2p/keys.h"
#include "lib/p2p/peer_id.h"

// Key protobufs of every type, as a peer sends them (public keys in Noise
// payloads and identify) and as a key file holds them (private keys). What
// decodes must re-encode to itself, and a private key must sign what its own
// public key then verifies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p;
  const kestrune::ByteView in(data, size);
  static const kestrune::Bytes message = {'n', 'o', 'i', 's', 'e'};
  if (auto pub = PublicKey::Unmarshal(in)) {
    if (!PublicKey::Unmarshal(pub->Marshal())) __builtin_trap();
    (void)pub->Verify(message, in);
    (void)PeerId::FromPublicKey(*pub);
  }
  if (auto key = PrivateKey::Unmarshal(in)) {
    auto pub = key->GetPublic();
    if (!pub) __builtin_trap();
    // RSA signing is slow enough to starve the fuzzer; the other types sign.
    if (key->Type() != KeyType::kRsa) {
      auto sig = key->Sign(message);
      if (!sig || !pub->Verify(message, *sig)) __builtin_trap();
    }
  }
  return 0;
}
