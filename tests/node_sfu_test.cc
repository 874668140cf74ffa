// Group calls through a real node: a room filling to its limit with the
// answer and the participant events each join brings, a leaver's seat
// taken again; refused joins with their reason and no event for the
// participants; candidates and leaves that are never answered, and a call
// id free again once its room has emptied. A key flooding joins of calls of
// its own group is held to two calls and the node to its participant limit,
// while other clients still authenticate and the health probe answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/test_documents.h"
#include "internal/protocol/frame.h"
#include "lib/base/file.h"
#include "lib/json/codec.h"
#include "tests/support/channel_documents.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using crypto::testing::SignatureText;

struct AnswerPayload {
  std::string callId;
  std::string sdp;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("callId", &AnswerPayload::callId), json::Field("sdp", &AnswerPayload::sdp));
};

// An audio and video offer as a browser makes it.
std::string BrowserOffer() {
  auto bytes = ReadFile(KESTRUNE_SDP_TESTDATA "/chromium_offer_av.sdp");
  EXPECT_TRUE(bytes) << bytes.error().Text();
  return bytes ? std::string(AsText(*bytes)) : "";
}

// The frames, written out by hand.
std::string Frame(std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"type":"{}","payload":{}}})", type, payload);
}
std::string JoinPayload(std::string_view call, std::string_view group, std::string_view sdp) {
  return fmt::format(R"({{"callId":{},"groupId":{},"sdp":{}}})", Quoted(call), Quoted(group), Quoted(sdp));
}
std::string CandidatePayload(std::string_view call) {
  return fmt::format(R"({{"callId":{},"sdpMid":"0","sdpMLineIndex":0,)"
                     R"("candidate":"candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host"}})",
                     Quoted(call));
}
std::string LeavePayload(std::string_view call) { return fmt::format(R"({{"callId":{}}})", Quoted(call)); }
std::string JoinedPayload(std::string_view call, const Identity& who) {
  return fmt::format(R"({{"callId":{},"pubkey":"{}","ssrcAudio":0,"ssrcVideo":0}})", Quoted(call), who.key);
}
std::string LeftPayload(std::string_view call, const Identity& who) {
  return fmt::format(R"({{"callId":{},"pubkey":"{}"}})", Quoted(call), who.key);
}
std::string SfuError(std::string_view call, std::string_view reason) {
  return Frame("sfu_error", fmt::format(R"({{"callId":{},"reason":"{}"}})", Quoted(call), reason));
}

// The next frame; type "" when none came.
FrameReply Next(WsClient& c) {
  FrameReply out;
  auto msg = c.Read(15s);
  if (!msg) return out;
  auto frame = protocol::DecodeFrame(*msg);
  if (!frame) {
    out.type = "undecodable";
    out.payload = *msg;
    return out;
  }
  out.type = frame->type;
  out.payload = std::string(frame->payload.text());
  return out;
}

class Sfu : public ::testing::Test {
 protected:
  explicit Sfu(std::vector<std::string> args = {}, std::string admin_token = "")
      : node_(std::move(args), std::move(admin_token)) {}

  void SetUp() override {
    node_.Start();
    ASSERT_FALSE(offer_.empty());
  }
  void TearDown() override {
    if (HasFailure()) node_.DumpLog("node");
  }

  std::unique_ptr<WsClient> Connect(const Identity& id) { return node_.Connect(id); }

  // Publishes version 0 of group `id`, created and signed by members[0] as
  // its ADMIN; the others are MEMBERs.
  void PublishGroup(WsClient& c, std::string_view id, const std::vector<const Identity*>& members) {
    const Identity& creator = *members.front();
    std::string list;
    for (const Identity* m : members) {
      list += fmt::format(R"({}{{"pub_key":"{}","role":"{}","added_at_ms":1,"added_by_pub_key":"{}"}})",
                          list.empty() ? "" : ",", m->key, m == &creator ? "ADMIN" : "MEMBER", creator.key);
    }
    const std::string snap =
        fmt::format(R"({{"group_id":{},"name":"Call group","created_at_ms":1,"created_by_pub_key":"{}","version":0,)"
                    R"("members":[{}],"signed_by_admin_pub_key":"{}","signed_at_ms":2}})",
                    Quoted(id), creator.key, list, creator.key);
    auto reply = Request(c, "group_state_publish",
                         fmt::format(R"({{"group_id":{},"snapshot_json":{},"sig_b64":"{}"}})", Quoted(id), Quoted(snap),
                                     SignatureText(creator, snap)));
    ASSERT_EQ(reply.type, "group_state_publish_ack") << reply.payload;
  }

  // Joins with the browser offer; the first frame back must be a complete
  // ICE-lite answer for `call`.
  void JoinAnswered(WsClient& c, std::string_view call, std::string_view group) {
    auto reply = Request(c, "sfu_join", JoinPayload(call, group, offer_));
    ASSERT_EQ(reply.type, "sfu_answer") << reply.payload;
    auto answer = json::Decode<AnswerPayload>(reply.payload);
    ASSERT_TRUE(answer) << reply.payload;
    EXPECT_EQ(answer->callId, call);
    for (const char* line : {"a=ice-lite", "a=setup:passive", "a=fingerprint:sha-256 ", "a=candidate:"}) {
      EXPECT_NE(answer->sdp.find(line), std::string::npos) << "no \"" << line << "\" in the answer:\n" << answer->sdp;
    }
    // Every candidate is a host candidate on the public host.
    static const std::regex kOnPublicHost(R"(a=candidate:\d+ 1 udp \d+ 127\.0\.0\.1 \d+ typ host\r?)");
    std::istringstream lines(answer->sdp);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("a=candidate:")) {
        EXPECT_TRUE(std::regex_match(line, kOnPublicHost)) << line;
      }
    }
  }

  // After its answer, a joiner hears of each member already present, once.
  void ExpectPresentAnnounced(WsClient& joiner, std::string_view call, const std::vector<const Identity*>& present) {
    std::multiset<std::string> want, got;
    for (const Identity* p : present) {
      want.insert(JoinedPayload(call, *p));
      const FrameReply f = Next(joiner);
      EXPECT_EQ(f.type, "sfu_participant_joined") << f.payload;
      got.insert(f.payload);
    }
    EXPECT_EQ(got, want);
  }

  void ExpectEvent(WsClient& c, std::string_view type, const std::string& payload, std::string_view who) {
    const FrameReply f = Next(c);
    EXPECT_EQ(f.type, type) << who << ": " << f.payload;
    EXPECT_EQ(f.payload, payload) << who;
  }

  // None of `clients` has a frame waiting: each one's next frame is the
  // reply to a request sent now. A session writes its replies and the
  // events routed to it in one queue, in order, and handles its requests
  // one at a time; so with the client whose request is in question probed
  // first, whatever that request made the node send anyone is queued ahead
  // of the probe's reply. (A read that times out would leave the client
  // unusable.)
  void ExpectNothing(std::initializer_list<WsClient*> clients, std::string_view what) {
    for (WsClient* c : clients) {
      auto reply = Request(*c, "get_turn_credentials", "{}");
      EXPECT_EQ(reply.type, "turn_credentials_result") << what << ": got " << reply.payload;
    }
  }

  TestNode node_;
  const std::string offer_ = BrowserOffer();
};

TEST_F(Sfu, RoomTakesEightAnnouncesJoinsAndLeavesAndGivesALeaversSeatAway) {
  std::vector<Identity> ids;
  std::vector<const Identity*> everyone;
  std::vector<std::unique_ptr<WsClient>> c;
  for (int i = 0; i < 9; ++i) ids.push_back(Identity::Generate());
  for (const Identity& id : ids) {
    everyone.push_back(&id);
    c.push_back(Connect(id));
  }
  PublishGroup(*c[0], "team", everyone);
  if (HasFatalFailure()) return;

  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(fmt::format("join {}", i + 1));
    JoinAnswered(*c[i], "call", "team");
    ExpectPresentAnnounced(*c[i], "call", {everyone.begin(), everyone.begin() + i});
    for (size_t j = 0; j < i; ++j) {
      ExpectEvent(*c[j], "sfu_participant_joined", JoinedPayload("call", ids[i]), fmt::format("member {}", j + 1));
    }
  }
  c[8]->Send(Frame("sfu_join", JoinPayload("call", "team", offer_)));
  EXPECT_EQ(c[8]->Read(15s).value_or("nothing"), SfuError("call", "room_full"));
  // No second event for any join, none for the refused one.
  ExpectNothing(
      {c[0].get(), c[1].get(), c[2].get(), c[3].get(), c[4].get(), c[5].get(), c[6].get(), c[7].get(), c[8].get()},
      "after the ninth join");

  c[2]->Send(Frame("sfu_leave", LeavePayload("call")));
  std::vector<const Identity*> present;
  for (size_t j = 0; j < 8; ++j) {
    if (j == 2) continue;
    ExpectEvent(*c[j], "sfu_participant_left", LeftPayload("call", ids[2]), fmt::format("member {}", j + 1));
    present.push_back(&ids[j]);
  }
  ExpectNothing({c[2].get(), c[8].get()}, "the leaver and the refused one");

  JoinAnswered(*c[8], "call", "team");
  ExpectPresentAnnounced(*c[8], "call", present);
  for (size_t j = 0; j < 8; ++j) {
    if (j != 2)
      ExpectEvent(*c[j], "sfu_participant_joined", JoinedPayload("call", ids[8]), fmt::format("member {}", j + 1));
  }
  ExpectNothing({c[8].get(), c[2].get()}, "after the ninth member took the seat");
}

TEST_F(Sfu, RefusedJoinsGetTheirReasonAndAnnounceNobody) {
  const Identity owner = Identity::Generate(), alice = Identity::Generate(), bob = Identity::Generate();
  const Identity outsider_owner = Identity::Generate(), stranger = Identity::Generate();
  auto co = Connect(owner), ca = Connect(alice), cb = Connect(bob);
  auto cx = Connect(outsider_owner), cs = Connect(stranger);
  PublishGroup(*co, "team", {&owner, &alice, &bob});
  PublishGroup(*cx, "outsiders", {&outsider_owner});
  if (HasFatalFailure()) return;
  JoinAnswered(*ca, "call", "team");
  JoinAnswered(*cb, "call", "team");
  ExpectPresentAnnounced(*cb, "call", {&alice});
  ExpectEvent(*ca, "sfu_participant_joined", JoinedPayload("call", bob), "alice");

  struct Case {
    const char* what;
    WsClient* from;
    std::string payload;
    std::string reply;  // the whole frame
  };
  const Case cases[] = {
      {"second join by a participant", ca.get(), JoinPayload("call", "team", offer_),
       SfuError("call", "already_in_call")},
      {"key not in the member list", cs.get(), JoinPayload("call", "team", offer_), SfuError("call", "not_in_group")},
      {"unknown group", ca.get(), JoinPayload("elsewhere", "nope", offer_), SfuError("elsewhere", "not_in_group")},
      {"call id of another group's room", cx.get(), JoinPayload("call", "outsiders", offer_),
       SfuError("call", "not_in_group")},
      {"malformed SDP", co.get(), JoinPayload("call", "team", "v=0\r\nbogus"), ReasonError("internal_error")},
      {"empty SDP", co.get(), JoinPayload("call", "team", ""), ReasonError("internal_error")},
      {"sdp is a number", co.get(), R"({"callId":"call","groupId":"team","sdp":5})", ReasonError("invalid_payload")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.from->Send(Frame("sfu_join", c.payload))) << c.what;
    EXPECT_EQ(c.from->Read(15s).value_or("nothing"), c.reply) << c.what;
  }
  ExpectNothing({ca.get(), cb.get()}, "participants after the refused joins");

  // The refusals left nobody in the room: the owner's good offer now joins
  // it next to the two participants only.
  JoinAnswered(*co, "call", "team");
  ExpectPresentAnnounced(*co, "call", {&alice, &bob});
  ExpectEvent(*ca, "sfu_participant_joined", JoinedPayload("call", owner), "alice");
  ExpectEvent(*cb, "sfu_participant_joined", JoinedPayload("call", owner), "bob");
}

TEST_F(Sfu, CandidatesAndLeavesOutsideACallGetNoReplyAndAnEmptiedCallIdIsFree) {
  const Identity owner = Identity::Generate(), alice = Identity::Generate();
  const Identity outsider_owner = Identity::Generate(), stranger = Identity::Generate();
  auto co = Connect(owner), ca = Connect(alice), cx = Connect(outsider_owner), cs = Connect(stranger);
  PublishGroup(*co, "team", {&owner, &alice});
  PublishGroup(*cx, "outsiders", {&outsider_owner});
  if (HasFatalFailure()) return;
  JoinAnswered(*ca, "call", "team");

  struct Case {
    const char* what;
    WsClient* from;
    const char* type;
    std::string payload;
  };
  const Case cases[] = {
      {"candidate for an unknown call", ca.get(), "sfu_candidate", CandidatePayload("nope")},
      {"leave of an unknown call", ca.get(), "sfu_leave", LeavePayload("nope")},
      {"candidate from a stranger", cs.get(), "sfu_candidate", CandidatePayload("call")},
      {"candidate from a group member outside the call", co.get(), "sfu_candidate", CandidatePayload("call")},
      {"leave from a stranger", cs.get(), "sfu_leave", LeavePayload("call")},
      {"candidate from the participant", ca.get(), "sfu_candidate", CandidatePayload("call")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.from->Send(Frame(c.type, c.payload))) << c.what;
    ExpectNothing({c.from}, c.what);
  }
  ExpectNothing({ca.get()}, "the participant after the others' requests");

  // The last participant leaves; the call id then starts a fresh room, even
  // for another group, and its old participant hears nothing of it.
  ca->Send(Frame("sfu_leave", LeavePayload("call")));
  ExpectNothing({ca.get()}, "the last leaver");
  JoinAnswered(*cx, "call", "outsiders");
  ExpectNothing({cx.get(), ca.get()}, "the fresh room");
}

// A participant whose browser never completes a connectivity check is gone
// once the consent lifetime (30 s) has passed, even when its session closed
// first and it can no longer leave by itself: its seats are free again, in
// the room and among the key's two calls.
TEST_F(Sfu, AParticipantThatNeverConnectsLeavesAfterTheConsentLifetime) {
  const Identity owner = Identity::Generate(), alice = Identity::Generate();
  auto co = Connect(owner), ca = Connect(alice);
  PublishGroup(*co, "team", {&owner, &alice});
  if (HasFatalFailure()) return;
  JoinAnswered(*ca, "call", "team");
  JoinAnswered(*ca, "call-2", "team");
  ca.reset();
  for (const char* call : {"call", "call-2"}) {
    ASSERT_TRUE(node_.Proc().WaitForLine(
        fmt::format("{} lost its connection; removed from call {}", alice.key.substr(0, 8), call), 45s));
  }
  ca = Connect(alice);
  JoinAnswered(*ca, "call", "team");
  JoinAnswered(*ca, "call-3", "team");
}

constexpr char kToken[] = "admin-token-for-tests";

// A node that holds three call participants, with its admin listener for
// the health probe and the refusal counters.
class SfuLimits : public Sfu {
 protected:
  SfuLimits() : Sfu({"-sfu-max-participants", "3"}, kToken) {}

  // The value of the metric line that starts with `name` ("…{labels}"),
  // -1 when there is none.
  int64_t Metric(const std::string& name) {
    const HttpReply r = HttpBearer(node_.AdminPort(), kToken, "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + " ")) return std::stoll(line.substr(name.size() + 1));
    }
    ADD_FAILURE() << "no " << name << " in\n" << r.body;
    return -1;
  }
};

TEST_F(SfuLimits, AKeyFloodingJoinsGetsTwoCallsAndTheNodeStaysOpenToOthers) {
  const Identity attacker = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  // Two sessions of one key, and a group of its own to call in.
  auto s1 = Connect(attacker), s2 = Connect(attacker);
  auto cb = Connect(bob), cc = Connect(carol);
  PublishGroup(*s1, "mine", {&attacker});
  PublishGroup(*cb, "team", {&bob, &carol});
  if (HasFatalFailure()) return;
  const int64_t fds_before = Metric("process_open_fds");

  // Joins of fresh call ids on both sessions, sent without waiting.
  constexpr int kJoins = 400;
  WsClient* sessions[] = {s1.get(), s2.get()};
  for (int i = 0; i < kJoins; ++i) {
    ASSERT_TRUE(sessions[i % 2]->Send(Frame("sfu_join", JoinPayload(fmt::format("flood-{}", i), "mine", offer_))));
  }
  // Meanwhile a new client authenticates and the probe answers.
  WsClient fresh;
  ASSERT_TRUE(fresh.Connect(node_.Port()));
  EXPECT_TRUE(fresh.Authenticate(Identity::Generate()));
  const HttpReply health = HttpDo(node_.AdminPort(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;

  std::vector<std::string> in_calls;
  int refused = 0;
  for (int i = 0; i < kJoins; ++i) {
    const FrameReply f = Next(*sessions[i % 2]);
    const std::string call = fmt::format("flood-{}", i);
    if (f.type == "sfu_answer") {
      in_calls.push_back(call);
    } else if (Frame(f.type, f.payload) == SfuError(call, "too_many_calls")) {
      ++refused;
    } else {
      ADD_FAILURE() << call << ": " << f.type << " " << f.payload;
      break;
    }
  }
  ASSERT_EQ(in_calls.size(), 2u);
  EXPECT_EQ(refused, kJoins - 2);
  EXPECT_EQ(Metric(R"(kestrune_limit_refusals_total{limit="sfu_calls_per_key"})"), kJoins - 2);
  // Only the two calls' sockets stayed open (and the new client's
  // connection; the rest is slack for the node's own comings and goings).
  EXPECT_LT(Metric("process_open_fds"), fds_before + 16);

  // Bob takes the node's third seat; carol finds it full.
  JoinAnswered(*cb, "team-call", "team");
  ASSERT_TRUE(cc->Send(Frame("sfu_join", JoinPayload("team-call", "team", offer_))));
  EXPECT_EQ(cc->Read(15s).value_or("nothing"), SfuError("team-call", "sfu_full"));
  EXPECT_EQ(Metric(R"(kestrune_limit_refusals_total{limit="sfu_participants"})"), 1);

  // The key leaves one call from either session: its seat goes to carol.
  ASSERT_TRUE(s2->Send(Frame("sfu_leave", LeavePayload(in_calls[0]))));
  ExpectNothing({s2.get()}, "the leave");
  JoinAnswered(*cc, "team-call", "team");
  ASSERT_TRUE(s1->Send(Frame("sfu_join", JoinPayload("flood-again", "mine", offer_))));
  EXPECT_EQ(s1->Read(15s).value_or("nothing"), SfuError("flood-again", "sfu_full"));
}

}  // namespace
}  // namespace kestrune::testing
