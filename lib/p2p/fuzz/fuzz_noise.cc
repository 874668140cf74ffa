#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lib/p2p/noise.h"

// Hostile bytes against a responder, an initiator after message 1, the
// payload decoder and a transport; and the input as plaintext, sent in a
// frame gathered from two pieces, must come back out of the receiving side.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune::p2p;
  using namespace kestrune::p2p::noise;
  static const PrivateKey id = PrivateKey::GenerateEd25519();
  static const X25519Keypair st = X25519Keypair::Generate();
  kestrune::ByteView in(data, size);
  kestrune::Bytes out;
  Handshake responder(false, id, st);
  responder.Feed(in, out);
  Handshake initiator(true, id, st);
  initiator.Start();
  initiator.Feed(in, out);
  (void)HandshakePayload::Decode(in);
  CipherState a;
  a.InitializeKey({});
  Transport t(a, a);
  kestrune::Bytes plain;
  (void)t.Decrypt(in, plain);

  const kestrune::ByteView message = in.first(std::min(size, kMaxPlaintext));
  const size_t head = message.empty() ? 0 : std::min<size_t>(message[0] % 65, message.size());
  Transport sender(a, a), receiver(a, a);
  kestrune::Bytes wire, back;
  if (!sender.EncryptFrame(message.first(head), message.subspan(head), wire)) __builtin_trap();
  if (!receiver.Decrypt(wire, back) || back != kestrune::Bytes(message.begin(), message.end())) __builtin_trap();
  return 0;
}
