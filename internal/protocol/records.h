/*
 * Describes each message as a plain struct plus a constexpr tuple that ties a wire name to a
 * member pointer, which lets the JSON codec encode and decode it without code per record. The
 * quoted names are the format peers see, so a member can be renamed freely but its string cannot.
 * Larger records nest smaller ones, as SendMessage does with Envelope and its optional
 * authorizations. The structs hold data and check no signature, length or expiry; that is left to
 * the code that uses them.
 */
#pragma once

// Wire records shared by clients, nodes and stores. Members are written in
// the order listed; see lib/json/codec.h for the encoding and decoding rules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/json/codec.h"

namespace kestrune::protocol {

using json::Field;
using json::kOmitEmpty;

// One direct message; opaque to the node except for its addressing.
struct Envelope {
  std::string id;
  std::string from;  // sender key text
  std::string to;    // recipient key text, the routing key
  // End-to-end ciphertext, kept as its base64 text: the node only passes it
  // on. Absent -> null.
  std::optional<json::Base64Text> payload;
  int64_t ts = 0;   // Unix seconds
  // Zero is left off the wire, so a reader cannot tell an explicit 0 from a ttl that was not set.
  int64_t ttl = 0;
  // Tells a receiver how to read the payload; empty is left off the wire.
  std::string kind;

  // Members without kOmitEmpty are written even when empty. A default envelope gives
  // {"id":"","from":"","to":"","payload":null,"ts":0}, with ttl and kind left out.
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &Envelope::id), Field("from", &Envelope::from), Field("to", &Envelope::to),
                      Field("payload", &Envelope::payload), Field("ts", &Envelope::ts),
                      Field("ttl", &Envelope::ttl, kOmitEmpty), Field("kind", &Envelope::kind, kOmitEmpty));
};

// An envelope of this kind carries the JSON of a DeliveredNotifyWire as its payload, so the
// payload has to be base64-decoded before it is parsed.
inline constexpr std::string_view kKindDeliveredNotify = "delivered_notify";
inline constexpr std::string_view kKindChannelPostNotify = "channel_post_notify";

// A signed directory record.
struct UserRecord {
  std::string username;
  std::string pubkey;
  std::string x25519_pub;
  // Unset and an empty list are different states in memory; check that it is set before reading
  // the list.
  std::optional<std::vector<std::string>> home_nodes;  // absent -> null
  int64_t ts = 0;
  // The type sets the range: 0 to 255 fits, while 256 on the wire makes the whole record fail to
  // decode instead of wrapping to 0. Zero is not written.
  uint8_t pow_difficulty = 0;
  std::string pow_nonce;
  // Travels as padded standard base64, so the single byte 0xff becomes "/w==". Unset is written as
  // null.
  std::optional<Bytes> sig;

  static constexpr auto kJsonFields = std::make_tuple(
      Field("username", &UserRecord::username), Field("pubkey", &UserRecord::pubkey),
      Field("x25519_pub", &UserRecord::x25519_pub), Field("home_nodes", &UserRecord::home_nodes),
      Field("ts", &UserRecord::ts), Field("pow_difficulty", &UserRecord::pow_difficulty, kOmitEmpty),
      Field("pow_nonce", &UserRecord::pow_nonce, kOmitEmpty), Field("sig", &UserRecord::sig));
};

// ---- directory ----

struct LookupRequest {
  std::string username;
  static constexpr auto kJsonFields = std::make_tuple(Field("username", &LookupRequest::username));
};

struct LookupByPubKeyRequest {
  std::string pub_key;
  static constexpr auto kJsonFields = std::make_tuple(Field("pub_key", &LookupByPubKeyRequest::pub_key));
};

// The answer of both lookups: `found` always, `record` when found.
struct LookupResult {
  // Written even when false, so a miss encodes as {"found":false}. Nothing in the type ties it to
  // record; whoever fills the result must keep the two in step.
  bool found = false;
  std::optional<UserRecord> record;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("found", &LookupResult::found), Field("record", &LookupResult::record, kOmitEmpty));
};

// ---- prekey bundles ----

struct PreKeyEntry {
  // Zero is an ordinary id here: it is written like any other value and does not mean that the id
  // is missing.
  uint32_t key_id = 0;
  std::optional<Bytes> blob;  // opaque key material
  static constexpr auto kJsonFields =
      std::make_tuple(Field("key_id", &PreKeyEntry::key_id), Field("blob", &PreKeyEntry::blob));
};

// Unlike PreKeyEntry, this splits the key from its signature. Either can be unset after decoding,
// so test both before use.
struct SignedKyberPreKeyEntry {
  uint32_t key_id = 0;
  std::optional<Bytes> public_key;
  std::optional<Bytes> signature;
  static constexpr auto kJsonFields = std::make_tuple(Field("key_id", &SignedKyberPreKeyEntry::key_id),
                                                      Field("public_key", &SignedKyberPreKeyEntry::public_key),
                                                      Field("signature", &SignedKyberPreKeyEntry::signature));
};

struct PreKeyBundlePublication {
  std::string identity_pub;
  // A plain member, so it is written even if it was not filled in, as {"key_id":0,"blob":null}. A
  // reader has to look at blob to notice that.
  PreKeyEntry signed_prekey;
  std::optional<SignedKyberPreKeyEntry> signed_kyber_prekey;
  // There is no kOmitEmpty on this list, so a publication without one-time keys still has the
  // member, as null when unset. The Kyber entry above disappears instead.
  std::optional<std::vector<PreKeyEntry>> one_time_prekeys;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("identity_pub", &PreKeyBundlePublication::identity_pub),
      Field("signed_prekey", &PreKeyBundlePublication::signed_prekey),
      Field("signed_kyber_prekey", &PreKeyBundlePublication::signed_kyber_prekey, kOmitEmpty),
      Field("one_time_prekeys", &PreKeyBundlePublication::one_time_prekeys));
};

struct FetchPreKeysRequest {
  std::string pubkey;
  static constexpr auto kJsonFields = std::make_tuple(Field("pubkey", &FetchPreKeysRequest::pubkey));
};

// The answer to a fetch shrinks to what is there: with nothing found and all else at its default,
// it is {"found":false,"remaining_one_time":0}.
struct PreKeyBundleResponse {
  bool found = false;
  std::string identity_pub;
  // Optional here, though a plain member in the publication, so that an answer without a bundle
  // can leave it out.
  std::optional<PreKeyEntry> signed_prekey;
  std::optional<SignedKyberPreKeyEntry> signed_kyber_prekey;
  // One entry at most, where the publication carries a whole list.
  std::optional<PreKeyEntry> one_time_prekey;
  int64_t remaining_one_time = 0;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("found", &PreKeyBundleResponse::found),
                      Field("identity_pub", &PreKeyBundleResponse::identity_pub, kOmitEmpty),
                      Field("signed_prekey", &PreKeyBundleResponse::signed_prekey, kOmitEmpty),
                      Field("signed_kyber_prekey", &PreKeyBundleResponse::signed_kyber_prekey, kOmitEmpty),
                      Field("one_time_prekey", &PreKeyBundleResponse::one_time_prekey, kOmitEmpty),
                      Field("remaining_one_time", &PreKeyBundleResponse::remaining_one_time));
};

// ---- handshake ----

struct AuthChallenge {
  std::string nonce;  // 16 random bytes, unpadded base64url (22 characters)
  static constexpr auto kJsonFields = std::make_tuple(Field("nonce", &AuthChallenge::nonce));
};

struct AuthResponse {
  std::string pubkey;
  std::string nonce;
  // A response without a signature, or with null, still decodes, so its presence has to be tested
  // before the bytes are verified.
  std::optional<Bytes> sig;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("pubkey", &AuthResponse::pubkey), Field("nonce", &AuthResponse::nonce), Field("sig", &AuthResponse::sig));
};

// ---- first-contact authorizations ----

struct PowToken {
  std::string from;
  std::string to;
  int64_t ts = 0;
  // The codec sees just a byte string, so the length must be checked where the token is used.
  // Sixteen bytes travel as 24 base64 characters, two of them padding.
  std::optional<Bytes> nonce;  // must be 16 bytes
  static constexpr auto kJsonFields = std::make_tuple(Field("from", &PowToken::from), Field("to", &PowToken::to),
                                                      Field("ts", &PowToken::ts), Field("nonce", &PowToken::nonce));
};

struct AcceptReceipt {
  std::string receiver;
  std::string sender;
  // Must be a JSON integer; a quoted number or a fraction fails the decode.
  int64_t issued_at = 0;
  std::optional<Bytes> sig;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("receiver", &AcceptReceipt::receiver), Field("sender", &AcceptReceipt::sender),
                      Field("issued_at", &AcceptReceipt::issued_at), Field("sig", &AcceptReceipt::sig));
};

// The receipt a node hands to the claimer of an invite, signed by the node.
struct ClaimReceipt {
  std::string invite_id;
  std::string owner;
  std::string claimer;
  int64_t claimed_at = 0;
  // Unset is written as null, but a value that is set and holds no bytes is written as "". Code
  // that tests for a signature has to allow for both.
  std::optional<Bytes> node_sig;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("invite_id", &ClaimReceipt::invite_id), Field("owner", &ClaimReceipt::owner),
                      Field("claimer", &ClaimReceipt::claimer), Field("claimed_at", &ClaimReceipt::claimed_at),
                      Field("node_sig", &ClaimReceipt::node_sig));
};

struct QrInviteToken {
  std::string owner;
  // Kept as text, so decoding checks neither alphabet nor length. Eight bytes are 64 bits, which
  // take 11 characters at 6 bits each.
  std::string tid;  // 8-byte token identifier, unpadded base64url
  int64_t expiry = 0;
  std::optional<Bytes> sig;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("owner", &QrInviteToken::owner), Field("tid", &QrInviteToken::tid),
                      Field("expiry", &QrInviteToken::expiry), Field("sig", &QrInviteToken::sig));
};

// ---- direct messages ----

struct SendMessage {
  // Required by meaning but not by type: a default SendMessage still writes a full envelope with
  // empty members, so the addressing has to be checked after decoding.
  Envelope envelope;
  // Each of the four authorizations may be missing or null on the wire, and both leave it unset. A
  // member that is present but malformed fails the whole message.
  std::optional<PowToken> pow;
  std::optional<AcceptReceipt> accept_receipt;
  std::optional<ClaimReceipt> invite_claim;
  std::optional<QrInviteToken> qr_invite;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("envelope", &SendMessage::envelope), Field("pow", &SendMessage::pow, kOmitEmpty),
                      Field("accept_receipt", &SendMessage::accept_receipt, kOmitEmpty),
                      Field("invite_claim", &SendMessage::invite_claim, kOmitEmpty),
                      Field("qr_invite", &SendMessage::qr_invite, kOmitEmpty));
};

struct SendAckWire {
  std::string envelope_id;
  static constexpr auto kJsonFields = std::make_tuple(Field("envelope_id", &SendAckWire::envelope_id));
};

struct EnvelopeAckWire {
  std::string envelope_id;
  std::string from;  // when present, the sender is told of the delivery
  // With from empty, the ack is just {"envelope_id":"e"}; the missing member is what says that no
  // notice is wanted.
  static constexpr auto kJsonFields = std::make_tuple(Field("envelope_id", &EnvelopeAckWire::envelope_id),
                                                      Field("from", &EnvelopeAckWire::from, kOmitEmpty));
};

// Sent inside an Envelope, not as a frame payload of its own: its JSON bytes become the envelope's
// payload.
struct DeliveredNotifyWire {
  std::string envelope_id;
  std::string to;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("envelope_id", &DeliveredNotifyWire::envelope_id), Field("to", &DeliveredNotifyWire::to));
};

}  // namespace kestrune::protocol

// ---- invites and revocations ----

namespace kestrune::protocol {

// An invite published by its owner; whoever holds invite_id may claim it once
// before expiry. sig is the owner's signature over InviteInput.
struct InviteDescriptor {
  // Sixteen bytes are 128 bits, hence 22 characters. As this is a string, a wrong length does not
  // fail the decode.
  std::string invite_id;  // 16 bytes, unpadded base64url
  std::string owner;
  int64_t expiry = 0;  // Unix seconds
  std::optional<Bytes> sig;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("invite_id", &InviteDescriptor::invite_id), Field("owner", &InviteDescriptor::owner),
                      Field("expiry", &InviteDescriptor::expiry), Field("sig", &InviteDescriptor::sig));
};

// The value stored per invite: the descriptor as published and, once
// claimed, the receipt the node signed.
struct StoredInvite {
  InviteDescriptor descriptor;
  // Its presence marks the invite as claimed. While unset it is left out of the stored text, so an
  // unclaimed invite holds the descriptor alone.
  std::optional<ClaimReceipt> claim;
  static constexpr auto kJsonFields = std::make_tuple(Field("descriptor", &StoredInvite::descriptor),
                                                      Field("claim", &StoredInvite::claim, kOmitEmpty));
};

// Nests the descriptor under its own name, as StoredInvite does, so the signed record moves from
// request to store unchanged.
struct PublishInviteRequest {
  InviteDescriptor descriptor;
  static constexpr auto kJsonFields = std::make_tuple(Field("descriptor", &PublishInviteRequest::descriptor));
};

struct ClaimInviteRequest {
  std::string invite_id;
  std::string claimer;
  static constexpr auto kJsonFields = std::make_tuple(Field("invite_id", &ClaimInviteRequest::invite_id),
                                                      Field("claimer", &ClaimInviteRequest::claimer));
};

struct CancelInviteRequest {
  std::string invite_id;
  static constexpr auto kJsonFields = std::make_tuple(Field("invite_id", &CancelInviteRequest::invite_id));
};

struct PublishRevocationRequest {
  std::string revoker;
  std::string sender;
  int64_t revoked_at = 0;  // informational; not part of the signed input
  std::optional<Bytes> sig;  // revoker's signature over RevokeInput(sender)
  static constexpr auto kJsonFields = std::make_tuple(
      Field("revoker", &PublishRevocationRequest::revoker), Field("sender", &PublishRevocationRequest::sender),
      Field("revoked_at", &PublishRevocationRequest::revoked_at), Field("sig", &PublishRevocationRequest::sig));
};

struct UnpublishRevocationRequest {
  std::string revoker;
  std::string sender;
  static constexpr auto kJsonFields = std::make_tuple(Field("revoker", &UnpublishRevocationRequest::revoker),
                                                      Field("sender", &UnpublishRevocationRequest::sender));
};

}  // namespace kestrune::protocol
