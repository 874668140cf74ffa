/*
 * Reads each secret from its file, or generates one and writes it out. A new secret is returned
 * only after its write succeeded, so the caller never holds one that was not stored. The loaders
 * differ in what they accept: a decodable key, a minimum length or an exact length.
 */
#include "cmd/node/keys.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/file.h"

namespace kestrune::node {

namespace {

// Every key file is replaced only by WriteFileAtomic, so what a crash can
// leave behind is its temporary file, never a short key.
Result<Bytes> ReadKeyFile(const std::string& path) {
  RemoveAtomicWriteLeftover(path);
  return ReadFile(path);
}

}  // namespace

Result<p2p::PrivateKey> LoadOrCreateLibp2pKey(const std::string& path) {
  if (auto data = ReadKeyFile(path); data && !data->empty()) {
    if (auto key = p2p::PrivateKey::Unmarshal(*data)) return std::move(*key);
  }
  auto key = p2p::PrivateKey::GenerateEd25519();
  const Bytes encoded = key.Marshal();
  if (auto st = WriteFileAtomic(path, encoded, 0600); !st) return st.error().Wrap("write libp2p key");
  return key;
}

Result<Bytes> LoadOrCreateTurnSecret(const std::string& path) {
  if (auto data = ReadKeyFile(path); data && data->size() >= 32) return std::move(*data);
  Bytes secret(32);
  randombytes_buf(secret.data(), secret.size());
  if (auto st = WriteFileAtomic(path, secret, 0600); !st) return st.error().Wrap("write secret");
  return secret;
}

Result<NodeSigner> LoadOrCreateNodeSigner(const std::string& path) {
  NodeSigner signer{};
  auto data = ReadKeyFile(path);
  if (!data) {
    // Only a missing file may lead to a new key; other read errors stop here, before anything is
    // written.
    if (!data.error().Is(kErrNotExist)) return data.error().Wrap("read node key");
    crypto_sign_keypair(signer.public_key.data(), signer.private_key.data());
    if (auto st = WriteFileAtomic(path, signer.private_key, 0600); !st) return st.error().Wrap("write node key");
    return signer;
  }
  // Must precede the copies: the arrays have fixed sizes, and a longer file would overrun them.
  if (data->size() != signer.private_key.size()) {
    return Error::Msg(fmt::format("node key len = {}, want {}", data->size(), signer.private_key.size()));
  }
  std::copy(data->begin(), data->end(), signer.private_key.begin());
  // In libsodium's 64-byte secret key, bytes 32 to 63 are the public key.
  std::copy(data->begin() + 32, data->end(), signer.public_key.begin());
  // Wipes the file buffer; the signer keeps its own copy.
  sodium_memzero(data->data(), data->size());
  return signer;
}

}  // namespace kestrune::node
