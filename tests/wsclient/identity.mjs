// A client identity for the node's challenge handshake: an Ed25519 key, its
// key text, and the "auth" answer to an "auth_challenge" frame.
import { generateKeyPairSync, sign } from 'node:crypto';

export function newIdentity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const keyText = publicKey.export({ format: 'jwk' }).x; // unpadded base64url
  return {
    keyText,
    // The answer to a challenge frame: the nonce text signed as it stands.
    answer(challenge) {
      const { nonce } = challenge.payload;
      const sig = sign(null, Buffer.from(nonce), privateKey).toString('base64');
      return JSON.stringify({ type: 'auth', payload: { pubkey: keyText, nonce, sig } });
    },
  };
}
