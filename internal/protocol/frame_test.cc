/*
 * Pins the exact text of encoded frames and the rules for reading them back. One test compares
 * encoder output with literal text, one feeds good and broken input to both the copying decoder
 * and the in-place one, and one carries a record through an envelope payload and out again. A
 * changed member order, escape or omission rule shows up as a text mismatch.
 */
#include "internal/protocol/frame.h"

#include <gtest/gtest.h>

#include "internal/protocol/errors.h"
#include "internal/protocol/records.h"

namespace kestrune::protocol {
namespace {

// The one field is dropped when empty, so a default value encodes as {}. That separates a payload
// with no members from a frame built without a payload, which has no payload member at all.
struct NothingSet {
  std::string note;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("note", &NothingSet::note, json::kOmitEmpty));
};

TEST(FrameEncode, BytesOnTheWire) {
  Envelope bare;
  bare.id = "a<b";
  bare.from = "F";
  bare.to = "T";
  bare.ts = 1700000000;
  // bare leaves payload, ttl and kind unset, giving a null payload and no ttl or kind; full sets
  // all three, with bytes 0, 1, 2, 3 expected as AAECAw==.
  Envelope full = bare;
  full.id = "i";
  full.payload = Bytes{0, 1, 2, 3};
  full.ts = -1;
  full.ttl = 60;
  full.kind = "k";
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {EncodeFrame("ack"), R"({"type":"ack"})"},
      {EncodeFrame("x", NothingSet{}), R"({"type":"x","payload":{}})"},
      {ErrorReasonFrame("not_found"), R"({"type":"error","payload":{"message":"not_found","reason":"not_found"}})"},
      {ErrorFrame("auth failed"), R"({"type":"error","payload":{"message":"auth failed"}})"},
      {EncodeFrame("send_ack", SendAckWire{"e1"}), R"({"type":"send_ack","payload":{"envelope_id":"e1"}})"},
      {EncodeFrame("auth_challenge", AuthChallenge{"n"}), R"({"type":"auth_challenge","payload":{"nonce":"n"}})"},
      {EncodeFrame("deliver_message", bare),
       R"({"type":"deliver_message","payload":{"id":"a\u003cb","from":"F","to":"T","payload":null,"ts":1700000000}})"},
      {EncodeFrame("deliver_message", full),
       R"({"type":"deliver_message","payload":{"id":"i","from":"F","to":"T","payload":"AAECAw==","ts":-1,"ttl":60,"kind":"k"}})"},
      {EncodeFrame(WireFrame{"t", json::Raw::Parse(" { \"a\" : [ 1 , \"x y\" ] } ").value()}),
       R"({"type":"t","payload":{"a":[1,"x y"]}})"},
      {EncodeFrame(WireFrame{"t", {}}), R"({"type":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FrameDecode, MembersAndPayloadForms) {
  // Member names match despite their different case, and DecodeFrame returns the payload
  // compacted, without the spaces around its braces.
  auto f = DecodeFrame(R"({"TYPE":"send_message","Payload":{ "envelope" : {"id":"x"} }})");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->type, "send_message");
  EXPECT_EQ(f->payload.text(), R"({"envelope":{"id":"x"}})");
  auto req = DecodePayload<SendMessage>(f->payload);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->envelope.id, "x");

  // Absent payload reaches the handler as empty text, which every decoder rejects.
  f = DecodeFrame(R"({"type":"envelope_ack"})");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->payload.empty());
  EXPECT_FALSE(DecodePayload<EnvelopeAckWire>(f->payload));

  // Payload null decodes as a zero record.
  f = DecodeFrame(R"({"type":"envelope_ack","payload":null})");
  ASSERT_TRUE(f);
  auto ack = DecodePayload<EnvelopeAckWire>(f->payload);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->envelope_id, "");

  // A frame that does not decode as a frame.
  for (std::string_view bad : {"", "[]", R"({"type":1})", R"({"type":"a","payload":{)", R"({"type":"a"}x)"}) {
    // Both decoders must turn down the same inputs: empty text, an array, a numeric type, a
    // cut-off payload and trailing text after the object.
    EXPECT_FALSE(DecodeFrame(bad)) << bad;
    EXPECT_FALSE(DecodeFrameView(bad)) << bad;
  }

  // Read in place, the payload is the message's own text, whitespace and
  // all; the last of repeated payloads wins, and null stays "null".
  const std::string text = R"({"type":"a","payload":{"x":1},"Payload": { "envelope" : {"id":"y"} } })";
  auto v = DecodeFrameView(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, "a");
  EXPECT_EQ(v->payload.text, R"({ "envelope" : {"id":"y"} })");
  // Equal addresses show that nothing was copied, so text has to outlive v.
  EXPECT_EQ(v->payload.text.data(), text.data() + text.find("{ \"envelope"));
  EXPECT_EQ(DecodePayload<SendMessage>(v->payload.text)->envelope.id, "y");
  EXPECT_EQ(DecodeFrameView(R"({"type":"a","payload":null})")->payload.text, "null");
  EXPECT_TRUE(DecodeFrameView(R"({"type":"a"})")->payload.empty());
}

TEST(DeliveredNotify, PayloadIsJsonOfTheWireRecord) {
  DeliveredNotifyWire n{"e1", "K"};
  // The record is wrapped twice: first as JSON, then as base64 inside the envelope's payload.
  // Reading it back takes the same two steps in reverse.
  const std::string body = json::Encode(n);
  Envelope env;
  env.from = "K";
  env.to = "S";
  env.payload = Bytes(body.begin(), body.end());
  env.ts = 5;
  env.kind = kKindDeliveredNotify;
  auto back = DecodePayload<Envelope>(json::Encode(env));
  ASSERT_TRUE(back);
  auto inner = json::Decode<DeliveredNotifyWire>(AsText(back->payload->Decode().value()));
  ASSERT_TRUE(inner);
  EXPECT_EQ(json::Encode(*inner), R"({"envelope_id":"e1","to":"K"})");
  EXPECT_EQ(json::Encode(env),
            R"({"id":"","from":"K","to":"S","payload":"eyJlbnZlbG9wZV9pZCI6ImUxIiwidG8iOiJLIn0=","ts":5,)"
            R"("kind":"delivered_notify"})");
}

}  // namespace
}  // namespace kestrune::protocol
