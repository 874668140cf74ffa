#include <cstddef>
#include <cstdint>

#include "lib/p2p/noise.h"

// Hostile bytes against a responder, an initiator after message 1, the
// payload decoder and a transport.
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
  return 0;
}
