// Channels and groups through a real node: signed channel state, posts with
// their subscriber notifications, comments, subscriptions and group state,
// each refusal with its reason, and malformed requests that leave the
// session working.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "internal/crypto/test_documents.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/wsapi/channel_records.h"
#include "lib/json/text.h"
#include "tests/support/channel_documents.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using crypto::testing::SignatureText;
using crypto::testing::SignItem;

// The same document with its text changed after signing.
std::string Tampered(std::string doc) { return doc.replace(doc.find("hello"), 5, "HELLO"); }

// Replies are compared as whole strings, so member order and spacing here must match the node's
// output exactly. Only the channel id is JSON-quoted; `reason` goes in as it is and must need no
// escaping.
std::string ChannelError(std::string_view channel, std::string_view reason) {
  return fmt::format(R"({{"channel_id":{},"reason":"{}"}})", Quoted(channel), reason);
}

// Each test starts with two open sessions, `a` for the admin and `r` for the reader. `other` has
// an identity but no connection until a test opens one.
class Channels : public NodeFixture {
 protected:
  // A failed ASSERT in the base SetUp returns only from that function, so the check keeps this one
  // from connecting after a failed start.
  void SetUp() override {
    NodeFixture::SetUp();
    if (HasFatalFailure()) return;
    a = Connect(admin);
    r = Connect(reader);
  }

  // The id in the payload, the id inside the snapshot and the signature are all independent here,
  // which lets a test make any one of them disagree with the rest.
  FrameReply PublishState(WsClient& c, std::string_view payload_id, const std::string& snapshot,
                          const std::string& sig) {
    return Request(c, "channel_state_publish",
                   fmt::format(R"({{"channel_id":{},"snapshot_json":{},"sig_b64":"{}"}})", Quoted(payload_id),
                               Quoted(snapshot), sig));
  }
  // Publishes a correctly signed snapshot.
  FrameReply PublishState(WsClient& c, std::string_view id, const std::string& snapshot, const Identity& signer) {
    return PublishState(c, id, snapshot, SignatureText(signer, snapshot));
  }
  // `channel` is only the outer id; the post document carries its own. Sending a post for "nope"
  // under "news" is how the unknown_channel case is made.
  FrameReply PublishPost(WsClient& c, std::string_view channel, const std::string& post) {
    return Request(c, "channel_post_publish",
                   fmt::format(R"({{"channel_id":{},"post_json":{}}})", Quoted(channel), Quoted(post)));
  }
  FrameReply PublishComment(WsClient& c, std::string_view channel, const std::string& comment) {
    return Request(c, "channel_comment_publish",
                   fmt::format(R"({{"channel_id":{},"comment_json":{}}})", Quoted(channel), Quoted(comment)));
  }
  FrameReply Subscribe(WsClient& c, std::string_view channel) {
    return Request(c, "channel_subscribe", fmt::format(R"({{"channel_id":{}}})", Quoted(channel)));
  }
  // A channel "news" with `admin` as creator and only admin.
  void CreateChannel(bool comments = true) {
    const std::string snap = ChannelSnapshot("news", 0, admin, admin, {&admin}, comments);
    // This ASSERT leaves only the helper, so after a failure the calling test still runs on,
    // without its channel.
    ASSERT_EQ(PublishState(*a, "news", snap, admin).type, "channel_state_publish_ack");
  }

  const Identity admin = Identity::Generate(), reader = Identity::Generate(), other = Identity::Generate();
  std::unique_ptr<WsClient> a, r;
};

// Takes one channel from version 0 to 1 to 7, with the refusals tried in between while version 0
// is stored. A refusal that changed the state would show in the later publishes or in the final
// fetch.
TEST_F(Channels, StateIsKeptByteForByteAndRefusedInOrder) {
  EXPECT_EQ(Request(*r, "channel_state_fetch", R"({"channel_id":"news"})").payload, ChannelError("news", "not_found"));
  // Unusual spacing and escapes are part of the signed text and kept.
  std::string first = ChannelSnapshot("news", 0, admin, admin, {&admin});
  // Index 1 is just after the opening brace, so the added whitespace leaves the JSON's meaning
  // alone and changes only its bytes.
  first.insert(1, "\n  ");
  // The raw literal puts the escapes themselves into the text. A node that parsed the snapshot and
  // wrote it out again could lose them, and the signature would no longer fit what it returns.
  first.replace(first.find("all of it"), 9, R"(a \u003cb\u003e & \"q\")");
  auto reply = PublishState(*a, "news", first, admin);
  EXPECT_EQ(reply.type, "channel_state_publish_ack");
  EXPECT_EQ(reply.payload, R"({"channel_id":"news","version":0})");
  // Signing the same text again must give the same signature, since this one is compared with the
  // one PublishState sent.
  const std::string sig = SignatureText(admin, first);
  reply = Request(*r, "channel_state_fetch", R"({"channel_id":"news"})");
  EXPECT_EQ(reply.type, "channel_state_snapshot");
  EXPECT_EQ(reply.payload, fmt::format(R"({{"channel_id":"news","snapshot_json":{},"sig_b64":"{}"}})", Quoted(first),
                                       sig));

  struct Case {
    const char* name;
    std::string payload_id;
    std::string snapshot;
    const Identity* signer;  // null: `sig` as given
    std::string sig;
    std::string reason;
  };
  // Both snapshots list `other` as an admin, but the stored version 0 does not. That makes
  // `by_other` an attempt to sign oneself in, refused because the stored admins decide and not the
  // new list.
  const std::string v1 = ChannelSnapshot("news", 1, admin, admin, {&admin, &other});
  const std::string by_other = ChannelSnapshot("news", 1, other, admin, {&admin, &other});
  // The rows also fix the order of checks: the malformed snapshot comes with a signature that does
  // not belong to it, yet the answer is bad_json and not bad_sig. The "fresh" rows have no stored
  // version, so there the rules for a first version apply: number 0, signed by the creator, who
  // must be among the admins.
  const Case cases[] = {
      {"same version", "news", first, nullptr, sig, "stale_version"},
      {"not an admin of the stored version", "news", by_other, &other, "", "not_admin"},
      {"signature of another text", "news", v1, nullptr, sig, "bad_sig"},
      {"malformed snapshot", "news", R"({"version":"1"})", nullptr, sig, "bad_json"},
      {"payload names another channel", "x", v1, &admin, "", "bad_json"},
      {"first version 1", "fresh", ChannelSnapshot("fresh", 1, admin, admin, {&admin}), &admin, "", "stale_version"},
      {"first version by a non-creator", "fresh", ChannelSnapshot("fresh", 0, other, admin, {&admin}), &other, "",
       "bad_v0_creator"},
      {"creator not an admin", "fresh", ChannelSnapshot("fresh", 0, admin, admin, {&other}), &admin, "",
       "bad_v0_creator"},
  };
  for (const auto& c : cases) {
    // Rows with a signer get a correct signature over their own snapshot, so they can fail only
    // for their content. The others reuse the signature of `first`.
    const std::string signature = c.signer ? SignatureText(*c.signer, c.snapshot) : c.sig;
    reply = PublishState(*a, c.payload_id, c.snapshot, signature);
    EXPECT_EQ(reply.type, "channel_error") << c.name;
    // The error names the id from the payload, not the one inside the snapshot: the mismatched row
    // expects "x" although its snapshot says "news".
    EXPECT_EQ(reply.payload, ChannelError(c.payload_id, c.reason)) << c.name;
  }
  // A correctly signed first version without an id passes every check and
  // then fails at the write.
  std::string no_id = ChannelSnapshot("", 0, admin, admin, {&admin});
  // 16 is the length of the searched text, from the opening quote of the member name through the
  // trailing comma, so the remaining JSON stays valid.
  no_id.erase(no_id.find(R"("channel_id":"",)"), 16);
  EXPECT_EQ(PublishState(*a, "", no_id, admin).payload, ChannelError("", "internal"));
  // The admins of the stored version decide; versions may skip.
  EXPECT_EQ(PublishState(*a, "news", v1, admin).type, "channel_state_publish_ack");
  // `other` may sign this because version 1, now stored, made it an admin. The new list drops the
  // original admin.
  const std::string v7 = ChannelSnapshot("news", 7, other, admin, {&other});
  // Sent over the reader's session: what counts is who signed the snapshot, not who is connected.
  EXPECT_EQ(PublishState(*r, "news", v7, other).payload, R"({"channel_id":"news","version":7})");
  EXPECT_EQ(Request(*a, "channel_state_fetch", R"({"channel_id":"news"})").payload,
            fmt::format(R"({{"channel_id":"news","snapshot_json":{},"sig_b64":"{}"}})", Quoted(v7),
                        SignatureText(other, v7)));
}

// Follows one post through publish, edit, live and mailbox delivery, then checks refusals and
// paging over the posts stored so far. Each notification has to be read as it comes, or a later
// ReadEnvelope would return an older one.
TEST_F(Channels, PostsNotifyEverySubscriberOnceAndPage) {
  EXPECT_EQ(Subscribe(*r, "news").payload, ChannelError("news", "not_found"));
  CreateChannel();
  EXPECT_EQ(Subscribe(*r, "news").payload, R"({"channel_id":"news","subscriber_count":1})");
  // Subscribing twice with the same key leaves the count at 1; only a different key raises it to
  // 2.
  EXPECT_EQ(Subscribe(*r, "news").payload, R"({"channel_id":"news","subscriber_count":1})");
  EXPECT_EQ(Subscribe(*a, "news").payload, R"({"channel_id":"news","subscriber_count":2})");
  // A third subscriber who is offline when the post arrives.
  {
    // The client is destroyed at the end of this block, which drops the connection but not the
    // subscription. The two notifications that follow therefore wait in the mailbox.
    auto o = Connect(other);
    EXPECT_EQ(Subscribe(*o, "news").payload, R"({"channel_id":"news","subscriber_count":3})");
  }

  auto reply = PublishPost(*a, "news", PostDoc("news", "p1", admin, 1, 100));
  EXPECT_EQ(reply.type, "channel_post_publish_ack");
  EXPECT_EQ(reply.payload, R"({"channel_id":"news","post_id":"p1","version":1})");
  // The expected body has only ids, version, author and creation time, so a subscriber must fetch
  // the post to see its text.
  const std::string notify =
      fmt::format(R"({{"channel_id":"news","post_id":"p1","post_version":{},"author_pub_key":"{}",)"
                  R"("created_at_ms":100}})",
                  1, admin.key);
  auto env = ReadEnvelope(*r);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->from, admin.key);
  EXPECT_EQ(env->to, reader.key);
  EXPECT_EQ(env->kind, "channel_post_notify");
  EXPECT_EQ(env->ttl, 0);
  EXPECT_EQ(env->id.size(), 36u);
  ASSERT_TRUE(env->payload);
  EXPECT_EQ(std::string(AsText(env->payload->Decode().value())), notify);

  // An edit by the author notifies again; the publisher never hears itself.
  ASSERT_EQ(PublishPost(*a, "news", PostDoc("news", "p1", admin, 2, 100, nullptr, "edited")).type,
            "channel_post_publish_ack");
  env = ReadEnvelope(*r);
  ASSERT_TRUE(env);
  EXPECT_NE(std::string(AsText(env->payload->Decode().value())).find(R"("post_version":2)"), std::string::npos);
  // The fan-out ends before the session reads its next frame, so the reply
  // to the next request is the publisher's very next frame.
  EXPECT_EQ(Request(*a, "channel_state_fetch", R"({"channel_id":"news"})").type, "channel_state_snapshot");
  // The offline subscriber finds both in its mailbox (in the mailbox's
  // order, which is not the order of arrival).
  auto o = Connect(other);
  // A set makes the comparison independent of delivery order. Equal bodies would collapse into
  // one, so a size of 2 also proves that the two messages differ.
  std::set<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    env = ReadEnvelope(*o);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->from, admin.key);
    bodies.emplace(AsText(env->payload->Decode().value()));
  }
  EXPECT_TRUE(bodies.contains(notify));
  EXPECT_EQ(bodies.size(), 2u);

  // Refusals, each with the payload's channel id.
  struct Case {
    const char* name;
    std::string post;
    std::string reason;
  };
  // Every row is measured against p1 at version 2 with creation time 100. Version 2 again is
  // stale; version 3 would be new enough, but fails with time 101 because the creation time may
  // not change. In the last row the text alone fills 65536 bytes, so the whole document is over
  // the limit.
  const Case cases[] = {
      {"not an admin", PostDoc("news", "p2", reader, 1, 100), "not_admin"},
      {"signed for the author by another", PostDoc("news", "p2", admin, 1, 100, &reader), "not_author_or_admin"},
      {"edit by a stranger", PostDoc("news", "p1", admin, 3, 100, &reader), "not_author_or_admin"},
      {"stale", PostDoc("news", "p1", admin, 2, 100), "stale_version"},
      {"moved in time", PostDoc("news", "p1", admin, 3, 101), "immutable_field_changed"},
      {"unknown channel", PostDoc("nope", "p1", admin, 1, 100), "unknown_channel"},
      {"bad signature", Tampered(PostDoc("news", "p2", admin, 1, 100)), "bad_sig"},
      {"malformed", R"({"version":true})", "bad_json"},
      {"too large", PostDoc("news", "big", admin, 1, 100, nullptr, std::string(65536, 'x')), "too_large"},
  };
  for (const auto& c : cases) EXPECT_EQ(PublishPost(*a, "news", c.post).payload, ChannelError("news", c.reason)) << c.name;
  // Exactly 65536 bytes reach the store.
  std::string exact = PostDoc("news", "p9", admin, 1, 900, nullptr, "");
  // The document with empty text gives the size of everything around the text, and the rest is
  // filled with 'y'. With 400 bytes of surroundings, for example, the text would be 65136 bytes
  // long. This works because the other fields keep their length.
  exact = PostDoc("news", "p9", admin, 1, 900, nullptr, std::string(65536 - exact.size(), 'y'));
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(PublishPost(*a, "news", exact).type, "channel_post_publish_ack");
  // Both subscribers must take the p9 notification now, so that the reads in the loop below match
  // the posts published there.
  ASSERT_TRUE(ReadEnvelope(*r));
  ASSERT_TRUE(ReadEnvelope(*o));

  // Paging: the newest first page, then by creation time.
  for (const std::string& post : {PostDoc("news", "p3", admin, 1, 100), PostDoc("news", "p4", admin, 1, 200)}) {
    ASSERT_EQ(PublishPost(*a, "news", post).type, "channel_post_publish_ack");
    ASSERT_TRUE(ReadEnvelope(*r));
    ASSERT_TRUE(ReadEnvelope(*o));
  }
  // The store holds p1 and p3 at time 100, p4 at 200 and p9 at 900. Without since_ms the page
  // takes the newest two, p4 and p9, but lists them oldest first.
  auto page = Request(*a, "channel_posts_fetch", R"({"channel_id":"news","limit":2})");
  EXPECT_EQ(page.type, "channel_posts_page");
  EXPECT_EQ(page.payload, fmt::format(R"({{"channel_id":"news","posts":[{},{}]}})",
                                      Quoted(PostDoc("news", "p4", admin, 1, 200)), Quoted(exact)));
  // With since_ms the page starts from the old end instead. It returns p1 in its edited form, and
  // next_since_ms is one past that post's creation time: 100 + 1 = 101.
  page = Request(*a, "channel_posts_fetch", R"({"channel_id":"news","since_ms":1,"limit":1})");
  EXPECT_EQ(page.payload,
            fmt::format(R"({{"channel_id":"news","posts":[{}],"next_since_ms":101}})",
                        Quoted(PostDoc("news", "p1", admin, 2, 100, nullptr, "edited"))));
  // Limits of 0, below 0 or above 200 are not refused; they give a page with room for all four
  // posts.
  for (int limit : {0, -1, 201}) {
    page = Request(*a, "channel_posts_fetch", fmt::format(R"({{"channel_id":"news","limit":{}}})", limit));
    EXPECT_EQ(json::Decode<wsapi::ChannelPostsPageWire>(page.payload).value().posts.size(), 4u) << limit;
  }
  // Fetching posts of an unknown channel gives an empty page, unlike fetching its state, which
  // answers not_found.
  EXPECT_EQ(Request(*a, "channel_posts_fetch", R"({"channel_id":"none"})").payload,
            R"({"channel_id":"none","posts":[]})");

  EXPECT_EQ(Request(*r, "channel_unsubscribe", R"({"channel_id":"news"})").payload, R"({"channel_id":"news"})");
  // Leaving a channel that was never joined is acknowledged like any other unsubscribe.
  EXPECT_EQ(Request(*r, "channel_unsubscribe", R"({"channel_id":"never"})").payload, R"({"channel_id":"never"})");
  ASSERT_EQ(PublishPost(*a, "news", PostDoc("news", "p5", admin, 1, 300)).type, "channel_post_publish_ack");
  // Silence proves the unsubscribe only because the reader has already taken all five earlier
  // notifications: two for p1 and one each for p9, p3 and p4.
  EXPECT_FALSE(r->Read(std::chrono::milliseconds(300)));
}

TEST_F(Channels, CommentsWhereAllowed) {
  CreateChannel();
  ASSERT_EQ(PublishPost(*a, "news", PostDoc("news", "p1", admin, 1, 100)).type, "channel_post_publish_ack");
  ASSERT_EQ(PublishPost(*a, "news", PostDoc("news", "gone", admin, 1, 100)).type, "channel_post_publish_ack");
  ASSERT_EQ(PublishPost(*a, "news", PostDoc("news", "gone", admin, 2, 100)).type, "channel_post_publish_ack");
  // The tombstone is written out by hand with `deleted` set and empty text. It needs version 3 to
  // follow the stored version 2, and must keep created_at_ms at 100 because that field is
  // immutable.
  const std::string tomb = SignItem(admin, fmt::format(R"({{"post_id":"gone","channel_id":"news","author_pub_key":"{}",)"
                                                       R"("version":3,"text":"","created_at_ms":100,"deleted":true,)"
                                                       R"("signed_by_pub_key":"{}","signed_at_ms":1}})",
                                                       admin.key, admin.key));
  ASSERT_EQ(PublishPost(*a, "news", tomb).type, "channel_post_publish_ack");

  // The reader is neither an admin nor a subscriber, so commenting needs neither.
  auto reply = PublishComment(*r, "news", CommentDoc("news", "p1", "c1", reader, 1, 10));
  EXPECT_EQ(reply.type, "channel_comment_publish_ack");
  EXPECT_EQ(reply.payload, R"({"channel_id":"news","comment_id":"c1","version":1})");
  struct Case {
    const char* name;
    std::string comment;
    std::string reason;  // empty: accepted
  };
  // Order matters, since accepted rows change the store. The admin's edit brings c1 to version 2,
  // so the next row with version 3 can fail only for its changed time. Refused rows store nothing,
  // which is why c2 can still arrive as version 1 after four refusals.
  const Case cases[] = {
      {"tombstoned post", CommentDoc("news", "gone", "c2", reader, 1, 10), "unknown_post"},
      {"unknown post", CommentDoc("news", "nope", "c2", reader, 1, 10), "unknown_post"},
      {"unknown channel", CommentDoc("nope", "p1", "c2", reader, 1, 10), "unknown_channel"},
      {"first version signed by an admin", CommentDoc("news", "p1", "c2", reader, 1, 10, &admin),
       "not_author_or_admin"},
      {"edit by a stranger", CommentDoc("news", "p1", "c1", reader, 2, 10, &other), "not_author_or_admin"},
      {"edit by an admin", CommentDoc("news", "p1", "c1", reader, 2, 10, &admin), ""},
      {"edit changes the time", CommentDoc("news", "p1", "c1", reader, 3, 11), "immutable_field_changed"},
      {"second comment", CommentDoc("news", "p1", "c2", other, 1, 20), ""},
      {"third comment", CommentDoc("news", "p1", "c3", other, 1, 30), ""},
  };
  for (const auto& c : cases) {
    reply = PublishComment(*r, "news", c.comment);
    if (c.reason.empty()) {
      EXPECT_EQ(reply.type, "channel_comment_publish_ack") << c.name << ": " << reply.payload;
    } else {
      EXPECT_EQ(reply.payload, ChannelError("news", c.reason)) << c.name;
    }
  }
  // Unlike posts, comments are paged from the oldest even without since_ms. Limit 2 returns c1 at
  // time 10 and c2 at 20, leaves c3 at 30 for later, and gives 20 + 1 = 21 as the next start.
  auto page = Request(*r, "channel_comments_fetch", R"({"channel_id":"news","parent_post_id":"p1","limit":2})");
  EXPECT_EQ(page.type, "channel_comments_page");
  EXPECT_EQ(page.payload, fmt::format(R"({{"channel_id":"news","parent_post_id":"p1","comments":[{},{}],)"
                                      R"("next_since_ms":21}})",
                                      Quoted(CommentDoc("news", "p1", "c1", reader, 2, 10, &admin)),
                                      Quoted(CommentDoc("news", "p1", "c2", other, 1, 20))));
  EXPECT_EQ(Request(*r, "channel_comments_fetch", R"({"channel_id":"news","parent_post_id":"none"})").payload,
            R"({"channel_id":"news","parent_post_id":"none","comments":[]})");

  // Comments switched off: new comments are refused, edits still pass.
  const std::string off = ChannelSnapshot("news", 1, admin, admin, {&admin}, false);
  ASSERT_EQ(PublishState(*a, "news", off, admin).type, "channel_state_publish_ack");
  EXPECT_EQ(PublishComment(*r, "news", CommentDoc("news", "p1", "c4", reader, 1, 40)).payload,
            ChannelError("news", "comments_disabled"));
  // Version 3 is still free for c1, because the earlier attempt to use it was refused. The author
  // may edit over the admin's version 2.
  EXPECT_EQ(PublishComment(*r, "news", CommentDoc("news", "p1", "c1", reader, 3, 10)).type,
            "channel_comment_publish_ack");
}

TEST_F(Channels, GroupState) {
  // Builds a snapshot of group "g1" that always names `admin` as creator; only version, members
  // and signer vary. Calling it again with the same arguments gives the same text, which the last
  // check relies on.
  auto group = [&](int64_t version, const Identity& signer, const std::vector<std::pair<const Identity*, const char*>>& members) {
    std::string list;
    for (const auto& [who, role] : members) {
      list += fmt::format(R"({}{{"pub_key":"{}","role":"{}","added_at_ms":1,"added_by_pub_key":"{}"}})",
                          list.empty() ? "" : ",", who->key, role, admin.key);
    }
    return fmt::format(R"({{"group_id":"g1","name":"G","created_at_ms":1,"created_by_pub_key":"{}","version":{},)"
                       R"("members":[{}],"signed_by_admin_pub_key":"{}","signed_at_ms":2}})",
                       admin.key, version, list, signer.key);
  };
  // Every publish goes through the admin's session, whoever signs. `id` is put in unescaped and
  // may differ from the "g1" inside the snapshot.
  auto publish = [&](std::string_view id, const std::string& snap, const Identity& signer) {
    return Request(*a, "group_state_publish",
                   fmt::format(R"({{"group_id":"{}","snapshot_json":{},"sig_b64":"{}"}})", id, Quoted(snap),
                               SignatureText(signer, snap)));
  };
  EXPECT_EQ(Request(*r, "group_state_fetch", R"({"group_id":"g1"})").payload,
            R"({"group_id":"g1","reason":"not_found"})");
  const std::string v0 = group(0, admin, {{&admin, "ADMIN"}, {&reader, "MEMBER"}});
  auto reply = publish("g1", v0, admin);
  EXPECT_EQ(reply.type, "group_state_publish_ack");
  EXPECT_EQ(reply.payload, R"({"group_id":"g1","version":0})");
  EXPECT_EQ(publish("other", v0, admin).payload, R"({"group_id":"other","reason":"bad_json"})");
  // The reader is only a MEMBER in the stored version 0. Calling itself ADMIN in the new snapshot
  // does not help, as with channels.
  EXPECT_EQ(publish("g1", group(1, reader, {{&reader, "ADMIN"}}), reader).payload,
            R"({"group_id":"g1","reason":"not_admin"})");
  EXPECT_EQ(publish("g1", v0, admin).payload, R"({"group_id":"g1","reason":"stale_version"})");
  // 201 entries are one too many and 200 pass. They all name the same key, so the limit counts
  // list entries, not distinct members. The refused attempt does not use up version 1.
  std::vector<std::pair<const Identity*, const char*>> many(201, {&reader, "MEMBER"});
  EXPECT_EQ(publish("g1", group(1, admin, many), admin).payload, R"({"group_id":"g1","reason":"too_many_members"})");
  many.pop_back();
  EXPECT_EQ(publish("g1", group(1, admin, many), admin).type, "group_state_publish_ack");
  reply = Request(*r, "group_state_fetch", R"({"group_id":"g1"})");
  EXPECT_EQ(reply.type, "group_state_snapshot");
  // The decoded snapshot must equal the published text exactly, since the signature covers those
  // bytes.
  EXPECT_EQ(json::Decode<wsapi::GroupStateSnapshotWire>(reply.payload).value().snapshot_json, group(1, admin, many));
}

TEST_F(Channels, MalformedRequestsGetTheirReasonAndTheSessionGoesOn) {
  const char* types[] = {"channel_state_publish", "channel_state_fetch",     "channel_post_publish",
                         "channel_posts_fetch",   "channel_comment_publish", "channel_comments_fetch",
                         "channel_subscribe",     "channel_unsubscribe",     "group_state_publish",
                         "group_state_fetch"};
  std::vector<std::pair<std::string, std::string>> cases;
  // Not an object, or an id that is not a string.
  for (const char* type : types) {
    // The last payload carries both ids as numbers, so the same five payloads serve channel and
    // group requests alike: 5 for each of 10 types, 50 cases in all.
    for (const char* payload : {"[]", R"("text")", "12", "true", R"({"channel_id":5,"group_id":5})"}) {
      cases.emplace_back(type, payload);
    }
  }
  // A member of the wrong kind.
  cases.insert(cases.end(), {
                                {"channel_state_publish", R"({"channel_id":"c","snapshot_json":{}})"},
                                {"channel_post_publish", R"({"channel_id":"c","post_json":1})"},
                                {"channel_posts_fetch", R"({"channel_id":"c","limit":"x"})"},
                                {"channel_posts_fetch", R"({"channel_id":"c","since_ms":1.5})"},
                                {"channel_comment_publish", R"({"channel_id":"c","comment_json":[]})"},
                                {"channel_comments_fetch", R"({"channel_id":"c","parent_post_id":2})"},
                                {"group_state_publish", R"({"group_id":"g","sig_b64":false})"},
                            });
  for (const auto& [type, payload] : cases) {
    const bool group = type.starts_with("group");
    auto reply = Request(*r, type, payload);
    EXPECT_EQ(reply.type, group ? "group_error" : "channel_error") << type << " " << payload;
    // The id in the error is empty even where the payload had a readable one, such as "c" beside a
    // wrong `limit`. A payload that fails to decode contributes nothing to the reply.
    EXPECT_EQ(reply.payload, group ? R"({"group_id":"","reason":"bad_json"})" : ChannelError("", "bad_json"))
        << type << " " << payload;
  }
  // Sent on the same connection as all the malformed requests. A normal, fully formed answer shows
  // that the session still works and that no reply was left over.
  EXPECT_EQ(Request(*r, "channel_state_fetch", R"({"channel_id":"news"})").payload, ChannelError("news", "not_found"));
}

}  // namespace
}  // namespace kestrune::testing
