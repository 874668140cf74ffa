/*
 * Checks the STUN and ChannelData codec against the RFC 5769 sample messages, and by parsing what
 * Builder or a hand-written byte list produced. The vector tests tie HMAC, CRC and address XOR to
 * bytes this code did not make; a round trip alone would miss a mistake made alike in Builder and
 * Message. The codec tests then cover type packing, typed getters, malformed input and
 * ChannelData. A parsed Message only refers to its bytes, so a buffer whose Message is read in
 * later statements is a named object that outlives it.
 */
#include "lib/stun/stun.h"

#include <gtest/gtest.h>

namespace kestrune::stun {
namespace {

using boost::asio::ip::make_address;

// RFC 5769 §2.1: sample request (short-term credential, ICE attributes).
// Padding bytes in this vector are spaces, not zeros.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42,                          // Binding request, length, cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction id
    0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,  // SOFTWARE "STUN test client"
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74,                          //
    0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,                          // PRIORITY
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,  // ICE-CONTROLLED
    0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,  // USERNAME "evtj:h6vY"
    0x59, 0x20, 0x20, 0x20,                                                  //
    0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56,  // MESSAGE-INTEGRITY
    0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2,  //
    0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,                          // FINGERPRINT
};

// RFC 5769 §2.2: sample IPv4 response, mapped address 192.0.2.1:32853.
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
    0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,                          //
    0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,  // SOFTWARE "test vector"
    0x74, 0x6f, 0x72, 0x20,                                                  //
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,  // XOR-MAPPED-ADDRESS
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,  // MESSAGE-INTEGRITY
    0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,  //
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,                          // FINGERPRINT
};

// RFC 5769 §2.3: sample IPv6 response, 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01,
    0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,                          //
    0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,  // SOFTWARE
    0x74, 0x6f, 0x72, 0x20,                                                  //
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,  // XOR-MAPPED-ADDRESS
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9,  //
    0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,  // MESSAGE-INTEGRITY
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,  //
    0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,                          // FINGERPRINT
};

// RFC 5769 §2.4: request with long-term authentication (zero padding).
const Bytes kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33,
    0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e,                          //
    0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83,  // USERNAME (18 bytes UTF-8)
    0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00,  //
    0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39,  // NONCE
    0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46,  //
    0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41,                          //
    0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e,  // REALM "example.org"
    0x6f, 0x72, 0x67, 0x00,                                                  //
    0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e,  // MESSAGE-INTEGRITY
    0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66,  //
};

// Used as the HMAC key as it stands, whereas the long-term credentials first go through
// LongTermKey.
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Written as UTF-8 bytes so the key does not depend on the source file's encoding; 18 bytes,
// matching the 0x12 length of USERNAME in the vector.
constexpr std::string_view kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
// "The<U+00AD>M<U+00AA>tr<U+2168>" after OpaqueString/SASLprep.
constexpr std::string_view kLongTermPassword = "TheMatrIX";

// Also shows that Parse accepts padding bytes other than zero, since this vector pads USERNAME
// with spaces.
TEST(StunVectors, SampleRequest) {
  auto m = Message::Parse(kSampleRequest);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->GetClass(), Class::kRequest);
  EXPECT_EQ(m->Method(), method::kBinding);
  EXPECT_EQ(m->GetText(attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(m->GetText(attr::kSoftware), "STUN test client");
  EXPECT_TRUE(m->HasFingerprint());
  EXPECT_TRUE(m->CheckIntegrity(AsBytes(kShortTermPassword)));
  // Differs from the right password only in the case of its last letter.
  EXPECT_FALSE(m->CheckIntegrity(AsBytes("VOkJxbRl1RmTxUk/WvJxBT")));
  // MESSAGE-INTEGRITY (0x0008) is below 0x8000 and not listed here, yet the result must be empty:
  // UnknownRequired does not report it as unknown.
  const uint16_t ice[] = {attr::kUsername, attr::kPriority};
  EXPECT_TRUE(m->UnknownRequired(ice).empty());  // ICE-CONTROLLED is comprehension-optional
}

TEST(StunVectors, SampleResponses) {
  struct Case {
    const Bytes* bytes;
    const char* ip;
  };
  for (const Case& c :
       {Case{&kSampleIpv4Response, "192.0.2.1"}, Case{&kSampleIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    auto m = Message::Parse(*c.bytes);
    ASSERT_TRUE(m) << c.ip;
    EXPECT_EQ(m->GetClass(), Class::kSuccess);
    EXPECT_EQ(m->Method(), method::kBinding);
    EXPECT_EQ(m->GetText(attr::kSoftware), "test vector");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(m->GetXorAddress(attr::kXorMappedAddress), (Endpoint{make_address(c.ip), 32853}));
    EXPECT_TRUE(m->CheckIntegrity(AsBytes(kShortTermPassword))) << c.ip;

    // Our encoding of the address is the vector's attribute, byte for byte.
    Builder b(Class::kSuccess, method::kBinding, m->Transaction());
    // The port is XORed with the cookie's top 16 bits: 32853 is 0x8055, and 0x8055 ^ 0x2112 =
    // 0xA147, as in both vectors. An IPv6 address is also XORed with the transaction id, so the
    // Builder must be given the vector's own id.
    b.AddXorAddress(attr::kXorMappedAddress, {make_address(c.ip), 32853});
    // The attribute is a 4-byte header plus 8 value bytes for IPv4 or 20 for IPv6. The first
    // character is enough to tell the two cases apart.
    const size_t len = c.ip[0] == '1' ? 12 : 24;
    // In the vectors the address starts at 36: 20 header bytes, then SOFTWARE with a 4-byte
    // header, 11 characters and 1 padding byte. In b it follows the header directly.
    EXPECT_EQ(Bytes(b.Data().begin() + 20, b.Data().end()), Bytes(c.bytes->begin() + 36, c.bytes->begin() + 36 + len));
  }
}

// This vector can be rebuilt exactly because its padding is zero, which is what Builder writes. It
// also carries no FINGERPRINT, so AddIntegrity is the last step.
TEST(StunVectors, LongTermRequestRebuiltByteForByte) {
  auto m = Message::Parse(kSampleLongTermRequest);
  ASSERT_TRUE(m);
  const auto key = LongTermKey(kLongTermUser, "example.org", kLongTermPassword);
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->HasFingerprint());
  EXPECT_EQ(m->GetText(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");

  Builder b(Class::kRequest, method::kBinding, m->Transaction());
  // The order must follow the vector, as the HMAC covers the preceding attributes in sequence.
  b.AddText(attr::kUsername, kLongTermUser)
      .AddText(attr::kNonce, "f//499k954d6OL34oL9FSTvy64sA")
      .AddText(attr::kRealm, "example.org")
      .AddIntegrity(key);
  EXPECT_EQ(b.Data(), kSampleLongTermRequest);
}

TEST(StunVectors, FingerprintAndIntegrityDetectChanges) {
  // A flipped byte in the transaction id: the fingerprint no longer matches.
  Bytes bad = kSampleIpv4Response;
  // Offset 10 lies in the transaction id (bytes 8 to 19), which no framing rule constrains, so
  // only the CRC can notice the change.
  bad[10] ^= 1;
  EXPECT_TRUE(Message::Parse(bad).error().Is(kErrBadFingerprint));
  // Without a fingerprint, a changed byte fails only the integrity check.
  Bytes noisy = kSampleLongTermRequest;
  // The flip hits an attribute's value and leaves types and lengths alone, so Parse still
  // succeeds. Callers therefore can't take a successful Parse as proof that a message is
  // authentic.
  noisy[40] ^= 1;  // inside the nonce
  auto m = Message::Parse(noisy);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey(kLongTermUser, "example.org", kLongTermPassword)));
}

TEST(StunCodec, MessageTypes) {
  struct Case {
    Class cls;
    uint16_t method;
    uint16_t type;
  };
  // Error Allocate, for example: method 3 stays in the low bits, class 3 puts its low bit at
  // 0x0010 and its high bit at 0x0100, giving 0x0113. The last row sets all 12 method bits: 0x000F
  // + 0x00E0 + 0x3E00 = 0x3EEF, with both class bits left clear.
  const Case cases[] = {
      {Class::kRequest, method::kBinding, 0x0001},
      {Class::kSuccess, method::kBinding, 0x0101},
      {Class::kError, method::kBinding, 0x0111},
      {Class::kRequest, method::kAllocate, 0x0003},
      {Class::kSuccess, method::kAllocate, 0x0103},
      {Class::kError, method::kAllocate, 0x0113},
      {Class::kIndication, method::kSend, 0x0016},
      {Class::kIndication, method::kData, 0x0017},
      {Class::kRequest, method::kChannelBind, 0x0009},
      {Class::kSuccess, method::kCreatePermission, 0x0108},
      {Class::kRequest, 0x0FFF, 0x3EEF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageType(c.cls, c.method), c.type);
    // With no attributes added, the message is a bare 20-byte header, which Parse must accept.
    Builder b(c.cls, c.method, TransactionId{});
    auto m = Message::Parse(b.Data());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetClass(), c.cls);
    EXPECT_EQ(m->Method(), c.method);
  }
}

TEST(StunCodec, TypedAttributesRoundTrip) {
  const TransactionId tid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // These types travel inside the UNKNOWN-ATTRIBUTES value, so UnknownRequired below must not list
  // them as attributes of this message.
  const uint16_t unknown[] = {0x0018, 0x0022};
  const Endpoint peer6{make_address("2001:db8::42"), 40000};
  const Endpoint relayed{make_address("203.0.113.7"), 49160};
  Builder b(Class::kError, method::kAllocate, tid);
  // 438 is carried as class 4 and number 38. AddFingerprint has to close the chain, because an
  // attribute after it makes the message malformed.
  b.AddErrorCode(438, "Stale Nonce")
      .AddUnknownAttributes(unknown)
      .AddLifetime(600)
      .AddChannelNumber(0x4001)
      .AddRequestedTransport(kTransportUdp)
      .AddXorAddress(attr::kXorPeerAddress, peer6)
      .AddXorAddress(attr::kXorPeerAddress, relayed)
      .AddXorAddress(attr::kXorRelayedAddress, relayed)
      .AddMappedAddress(relayed)
      .AddEmpty(attr::kDontFragment)
      .AddFingerprint();
  auto m = Message::Parse(b.Data());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->GetErrorCode()->code, 438);
  EXPECT_EQ(m->GetErrorCode()->reason, "Stale Nonce");
  EXPECT_EQ(m->GetUnknownAttributes(), (std::vector<uint16_t>{0x0018, 0x0022}));
  EXPECT_EQ(m->GetLifetime(), 600u);
  EXPECT_EQ(m->GetChannelNumber(), 0x4001);
  EXPECT_EQ(m->GetRequestedTransport(), kTransportUdp);
  // With two XOR-PEER-ADDRESS attributes the single getter returns the first, while
  // GetXorPeerAddresses returns both in message order. Mixing IPv6 and IPv4 shows that each one is
  // decoded by its own family.
  EXPECT_EQ(m->GetXorAddress(attr::kXorPeerAddress), peer6);
  EXPECT_EQ(m->GetXorPeerAddresses(), (std::vector<Endpoint>{peer6, relayed}));
  EXPECT_EQ(m->GetXorAddress(attr::kXorRelayedAddress), relayed);
  EXPECT_EQ(m->GetMappedAddress(), relayed);
  EXPECT_TRUE(m->HasFingerprint());
  EXPECT_FALSE(m->HasIntegrity());
  const uint16_t known[] = {attr::kErrorCode,     attr::kUnknownAttributes,  attr::kLifetime,
                            attr::kChannelNumber, attr::kRequestedTransport, attr::kXorPeerAddress};
  // The result is in message order, not sorted by type: 0x0016, 0x0001, 0x001A. FINGERPRINT is
  // absent because its type is above 0x7FFF.
  EXPECT_EQ(m->UnknownRequired(known),
            (std::vector<uint16_t>{attr::kXorRelayedAddress, attr::kMappedAddress, attr::kDontFragment}));
}

// Parse checks framing only, so these wrong values still give a valid message. Each fault shows up
// in the typed getter for that attribute, as nullopt.
TEST(StunCodec, MalformedAttributeValuesReadAsAbsent) {
  const uint8_t short_addr[] = {0, 1, 0, 80, 1, 2, 3};     // IPv4 family, 3 address bytes
  const uint8_t bad_family[] = {0, 3, 0, 80, 1, 2, 3, 4};  // family 3
  const uint8_t bad_class[] = {0, 0, 7, 0};                // class 7
  const uint8_t bad_number[] = {0, 0, 4, 100};             // number 100
  // Three bytes are not a whole number of 16-bit types.
  const uint8_t odd_unknown[] = {0, 1, 2};
  const uint8_t long_lifetime[] = {0, 0, 0, 0, 0};
  Builder b(Class::kRequest, method::kAllocate, TransactionId{});
  b.Add(attr::kXorPeerAddress, short_addr)
      .Add(attr::kMappedAddress, bad_family)
      .Add(attr::kUnknownAttributes, odd_unknown)
      .Add(attr::kLifetime, long_lifetime)
      .Add(attr::kChannelNumber, bad_class)
      .Add(attr::kRequestedTransport, bad_number);
  auto m = Message::Parse(b.Data());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->GetXorAddress(attr::kXorPeerAddress));
  // One malformed address voids the whole list, so a caller never gets a partial one.
  EXPECT_FALSE(m->GetXorPeerAddresses());
  EXPECT_FALSE(m->GetMappedAddress());
  EXPECT_FALSE(m->GetUnknownAttributes());
  EXPECT_FALSE(m->GetLifetime());
  // Not in the message at all: absent and malformed look the same to the caller.
  EXPECT_FALSE(m->GetXorAddress(attr::kXorRelayedAddress));
  // The first two bytes of {0, 0, 7, 0} are the number, hence 0; the 7 lies in the other two
  // bytes, which are not looked at.
  EXPECT_EQ(m->GetChannelNumber(), 0);  // 4 bytes: the field is read, its range is the caller's check
  // The arrays decay to pointers in this list, so the length 4 has to be passed explicitly. The
  // third byte is the class, 3 to 6, and the fourth the number, 0 to 99.
  for (const auto* v : {bad_class, bad_number}) {
    Builder e(Class::kError, method::kAllocate, TransactionId{});
    e.Add(attr::kErrorCode, ByteView(v, 4));
    EXPECT_FALSE(Message::Parse(e.Data())->GetErrorCode());
  }
}

TEST(StunCodec, AttributesAfterIntegrityAreIgnored) {
  const uint8_t key[] = {'k'};
  Builder b(Class::kRequest, method::kRefresh, TransactionId{});
  // At AddIntegrity the length field is 36 (USERNAME 12, MESSAGE-INTEGRITY 24); LIFETIME and
  // FINGERPRINT raise it to 52. CheckIntegrity must therefore hash the header with 36, not with
  // the final length.
  b.AddText(attr::kUsername, "alice").AddIntegrity(key).AddLifetime(0).AddFingerprint();
  auto m = Message::Parse(b.Data());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->GetLifetime());
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_TRUE(m->HasFingerprint());
}

// Bytes of a valid message with the given attributes after the header.
Bytes WithAttributes(Bytes attrs, int length_delta = 0) {
  // A Binding request header with the correct cookie; the two length bytes are filled in below.
  Bytes m = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A negative delta is converted to size_t and wraps, but the sum still comes out right: 4 + (-4)
  // = 0.
  const size_t len = attrs.size() + length_delta;
  m[2] = static_cast<uint8_t>(len >> 8);
  m[3] = static_cast<uint8_t>(len);
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

TEST(StunCodec, MalformedMessagesAreErrors) {
  Bytes bad_cookie = WithAttributes({});
  bad_cookie[7] = 0x43;
  Bytes top_bits = WithAttributes({});
  // The first two bits of a STUN message must be zero.
  top_bits[0] = 0x40;
  Bytes many;
  // The loop runs to kMaxAttributes inclusive, so it makes 65 empty SOFTWARE attributes, one over
  // the limit. Their 260 bytes also need the high length byte.
  for (size_t i = 0; i <= kMaxAttributes; ++i) many.insert(many.end(), {0x80, 0x22, 0, 0});
  // Data() returns a reference into the temporary Builder, so the bytes are copied here before it
  // is destroyed.
  Bytes fp_then_attr = Builder(Class::kRequest, method::kBinding, TransactionId{}).AddFingerprint().Data();
  fp_then_attr.insert(fp_then_attr.end(), {0x00, 0x06, 0x00, 0x00});
  // The length goes from 8 to 12 to match the longer span; otherwise the header check would reject
  // the message before its attributes were read.
  fp_then_attr[3] += 4;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The 19-byte integrity and 8-byte fingerprint rows are correctly framed and padded, so the
  // fixed size of those attributes is what they test. A length of 0xFFFF rounds up to 0x10000,
  // which would wrap to 0 in 16-bit arithmetic.
  const Case cases[] = {
      {"empty", {}},
      {"short header", Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19)},
      {"top bits set", top_bits},
      {"wrong magic cookie", bad_cookie},
      {"length not a multiple of 4", WithAttributes({0x80, 0x22, 0x00, 0x01, 'a', 0, 0}, 0)},
      {"length beyond the data", WithAttributes({0x80, 0x22, 0x00, 0x00}, 4)},
      {"length short of the data", WithAttributes({0x80, 0x22, 0x00, 0x00}, -4)},
      {"attribute header cut", WithAttributes({0x80, 0x22, 0x00, 0x00, 0x80, 0x22}, 0)},
      {"attribute value past the end", WithAttributes({0x80, 0x22, 0x00, 0x08, 'a', 'b', 'c', 'd'})},
      {"padding past the end", WithAttributes({0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'})},
      {"length field 0xFFFF", WithAttributes({0x80, 0x22, 0xFF, 0xFF})},
      {"integrity of 19 bytes",
       WithAttributes({0x00, 0x08, 0x00, 0x13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0})},
      {"fingerprint of 8 bytes", WithAttributes({0x80, 0x28, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"attribute after fingerprint", fp_then_attr},
      {"too many attributes", WithAttributes(many)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Message::Parse(c.bytes)) << c.what;
  }
  // Without this, a mistake in WithAttributes could make the rows above fail for the wrong reason.
  EXPECT_TRUE(Message::Parse(WithAttributes({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0})));  // the control case
}

TEST(StunCodec, ChannelData) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    uint16_t channel;
    size_t data_len;
  };
  // Padding may only reach the next multiple of four. Length 1 makes 5 bytes, at most 8 when
  // padded, so the 9-byte packet is refused.
  const Case cases[] = {
      {"three bytes", {0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, true, 0x4000, 3},
      {"padded", {0x40, 0x01, 0x00, 0x03, 'a', 'b', 'c', 0}, true, 0x4001, 3},
      {"empty", {0x7F, 0xFF, 0x00, 0x00}, true, 0x7FFF, 0},
      {"header only cut", {0x40, 0x00, 0x00}, false, 0, 0},
      {"data short of its length", {0x40, 0x00, 0x00, 0x04, 'a', 'b', 'c'}, false, 0, 0},
      {"more than the padding", {0x40, 0x00, 0x00, 0x01, 'a', 0, 0, 0, 0}, false, 0, 0},
      {"channel below the range", {0x3F, 0xFF, 0x00, 0x00}, false, 0, 0},
      {"channel above the range", {0x80, 0x00, 0x00, 0x00}, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto cd = ParseChannelData(c.bytes);
    ASSERT_EQ(bool(cd), c.ok) << c.what;
    // A failed result holds no ChannelData to inspect.
    if (!c.ok) continue;
    EXPECT_EQ(cd->channel, c.channel) << c.what;
    EXPECT_EQ(cd->data.size(), c.data_len) << c.what;
  }
  Bytes out;
  const uint8_t payload[] = {9, 8, 7, 6, 5};
  AppendChannelData(out, 0x4abc, payload);
  // 4 + 5 = 9 bytes, not padded to 12.
  EXPECT_EQ(out, (Bytes{0x4a, 0xbc, 0x00, 0x05, 9, 8, 7, 6, 5}));
}

TEST(StunCodec, ClassifyAndCrc) {
  EXPECT_EQ(Classify(kSampleRequest), PacketKind::kStun);
  EXPECT_EQ(Classify(Bytes{0x40, 0, 0, 0}), PacketKind::kChannelData);
  // One byte is enough to classify, so a kind says nothing about whether the packet is complete.
  // 0x4F is 79, the last ChannelData value, and 0x50 is just past it.
  EXPECT_EQ(Classify(Bytes{0x4F}), PacketKind::kChannelData);
  EXPECT_EQ(Classify(Bytes{0x50}), PacketKind::kOther);  // RFC 7983 leaves 0x50.. to others
  EXPECT_EQ(Classify(Bytes{0x16}), PacketKind::kOther);  // DTLS
  EXPECT_EQ(Classify(Bytes{}), PacketKind::kOther);
  EXPECT_EQ(Crc32(AsBytes("123456789")), 0xCBF43926u);  // the CRC-32 check value
}

}  // namespace
}  // namespace kestrune::stun
