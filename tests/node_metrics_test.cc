// /healthz and /metrics on the admin address of a real node: the probe
// answers without a token, the metrics only with it, and the metrics parse
// as the Prometheus text format (read by a strict parser below, not by the
// node's own renderer) and move with real client traffic.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/base/test_wait.h"
#include "tests/support/http_client.h"
#include "tests/support/node_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "metrics-token-for-tests";

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Family {
  std::string type;
  std::string help;
  std::vector<Sample> samples;
};

// A scrape read by the text format's rules (version 0.0.4): every fault is
// reported with its line, and what parsed so far is kept.
struct Scrape {
  std::map<std::string, Family> families;
  std::vector<std::string> errors;

  // The value of the sample `name` with exactly `labels`; nullopt when absent.
  std::optional<double> Get(const std::string& name, const Labels& labels = {}) const {
    for (const auto& [family_name, f] : families) {
      for (const auto& s : f.samples) {
        if (s.name == name && s.labels == labels) return s.value;
      }
    }
    return std::nullopt;
  }
  double Value(const std::string& name, const Labels& labels = {}) const {
    auto v = Get(name, labels);
    EXPECT_TRUE(v) << "no sample " << name;
    return v.value_or(std::nan(""));
  }
};

bool ValidMetricName(const std::string& s) {
  static const std::regex re("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return std::regex_match(s, re);
}

bool ValidLabelName(const std::string& s) {
  static const std::regex re("[a-zA-Z_][a-zA-Z0-9_]*");
  return std::regex_match(s, re) && !s.starts_with("__");
}

std::optional<double> ParseFloat(const std::string& s) {
  if (s == "+Inf" || s == "Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  static const std::regex re(R"([-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?)");
  if (!std::regex_match(s, re)) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

// Reads `{name="value",...}` from text[pos] (at the brace); false on any
// fault: a bad label name, a missing quote, an unknown escape, a repeat.
bool ParseLabels(const std::string& text, size_t& pos, Labels& out) {
  ++pos;  // '{'
  while (pos < text.size() && text[pos] != '}') {
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos) return false;
    const std::string name = text.substr(pos, eq - pos);
    if (!ValidLabelName(name) || eq + 1 >= text.size() || text[eq + 1] != '"') return false;
    std::string value;
    size_t i = eq + 2;
    for (;; ++i) {
      if (i >= text.size()) return false;
      if (text[i] == '"') break;
      if (text[i] != '\\') {
        value += text[i];
        continue;
      }
      if (++i >= text.size()) return false;
      if (text[i] == '\\' || text[i] == '"') {
        value += text[i];
      } else if (text[i] == 'n') {
        value += '\n';
      } else {
        return false;
      }
    }
    if (!out.emplace(name, value).second) return false;
    pos = i + 1;
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  if (pos >= text.size()) return false;
  ++pos;  // '}'
  return true;
}

// The family a sample belongs to: a histogram's _bucket, _sum and _count
// samples belong to the histogram.
std::string FamilyOf(const Scrape& s, const std::string& name) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - std::strlen(suffix));
    auto it = s.families.find(base);
    if (it != s.families.end() && it->second.type == "histogram") return base;
  }
  return name;
}

void CheckHistogram(Scrape& s, const std::string& name, const Family& f) {
  // Buckets per label set without le (ours have none besides it).
  double last_le = -INFINITY, last_count = 0;
  bool inf = false;
  std::optional<double> count, sum;
  for (const auto& sample : f.samples) {
    if (sample.name == name + "_bucket") {
      auto it = sample.labels.find("le");
      if (it == sample.labels.end()) {
        s.errors.push_back(name + ": bucket without le");
        continue;
      }
      const auto le = ParseFloat(it->second);
      if (!le || *le <= last_le) s.errors.push_back(name + ": le " + it->second + " not ascending");
      if (sample.value < last_count) s.errors.push_back(name + ": bucket le=" + it->second + " not cumulative");
      last_le = le.value_or(last_le);
      last_count = sample.value;
      inf = it->second == "+Inf";
    } else if (sample.name == name + "_count") {
      count = sample.value;
    } else if (sample.name == name + "_sum") {
      sum = sample.value;
    } else {
      s.errors.push_back(name + ": stray sample " + sample.name);
    }
  }
  if (!inf) s.errors.push_back(name + ": last bucket is not le=\"+Inf\"");
  if (!count || !sum) s.errors.push_back(name + ": missing _count or _sum");
  if (count && *count != last_count) s.errors.push_back(name + ": +Inf bucket differs from _count");
}

Scrape Parse(const std::string& text) {
  Scrape s;
  std::set<std::string> typed_late;  // families whose samples came before their TYPE
  std::string current;               // the family the last line belonged to
  std::set<std::string> finished;    // families left behind: their samples must be contiguous
  size_t line_no = 0;
  size_t start = 0;
  if (!text.empty() && text.back() != '\n') s.errors.push_back("text does not end in a line feed");
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    auto fail = [&](const std::string& why) {
      s.errors.push_back("line " + std::to_string(line_no) + ": " + why + ": " + line);
    };
    if (line.empty()) continue;
    std::string family;
    if (line[0] == '#') {
      std::smatch m;
      static const std::regex help_re(R"(# HELP (\S+) (.*))");
      static const std::regex type_re(R"(# TYPE (\S+) (counter|gauge|histogram|summary|untyped))");
      if (std::regex_match(line, m, help_re)) {
        family = m[1];
        if (!ValidMetricName(family)) fail("bad metric name");
        Family& f = s.families[family];
        if (!f.help.empty()) fail("second HELP");
        const std::string raw = m[2];
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] != '\\') {
            f.help += raw[i];
          } else if (i + 1 < raw.size() && raw[i + 1] == '\\') {
            f.help += '\\', ++i;
          } else if (i + 1 < raw.size() && raw[i + 1] == 'n') {
            f.help += '\n', ++i;
          } else {
            fail("bad escape in HELP");
          }
        }
      } else if (std::regex_match(line, m, type_re)) {
        family = m[1];
        if (!ValidMetricName(family)) fail("bad metric name");
        Family& f = s.families[family];
        if (!f.type.empty()) fail("second TYPE");
        if (!f.samples.empty()) fail("TYPE after samples");
        f.type = m[2];
        if (f.type == "counter" && !family.ends_with("_total")) fail("counter not named *_total");
      } else if (line.starts_with("# HELP") || line.starts_with("# TYPE")) {
        fail("malformed HELP or TYPE");
      } else {
        continue;  // a comment
      }
    } else {
      size_t pos = 0;
      while (pos < line.size() && line[pos] != '{' && line[pos] != ' ') ++pos;
      Sample sample;
      sample.name = line.substr(0, pos);
      if (!ValidMetricName(sample.name)) fail("bad metric name");
      if (pos < line.size() && line[pos] == '{' && !ParseLabels(line, pos, sample.labels)) {
        fail("bad labels");
        continue;
      }
      if (pos >= line.size() || line[pos] != ' ') {
        fail("no value");
        continue;
      }
      std::string rest = line.substr(pos + 1);
      if (const size_t sp = rest.find(' '); sp != std::string::npos) {
        // An optional timestamp: an integer of milliseconds.
        if (!std::regex_match(rest.substr(sp + 1), std::regex(R"(-?\d+)"))) fail("bad timestamp");
        rest = rest.substr(0, sp);
      }
      const auto v = ParseFloat(rest);
      if (!v) {
        fail("bad value");
        continue;
      }
      sample.value = *v;
      family = FamilyOf(s, sample.name);
      Family& f = s.families[family];
      if (f.type.empty()) fail("sample before its TYPE");
      if (f.type == "counter" && sample.value < 0) fail("negative counter");
      f.samples.push_back(std::move(sample));
    }
    if (family != current) {
      if (finished.contains(family)) fail("family " + family + " is not contiguous");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
  }
  for (const auto& [name, f] : s.families) {
    if (f.samples.empty()) s.errors.push_back(name + ": no samples");
    if (f.type == "histogram") CheckHistogram(s, name, f);
  }
  return s;
}

// The parser itself: what it must refuse, so that a scrape it accepts
// means something.
TEST(ExpositionParser, RefusesMalformedText) {
  const std::string ok = "# HELP a_total A.\n# TYPE a_total counter\na_total{k=\"v\\\"\\\\\\n\"} 1\n";
  const Scrape good = Parse(ok);
  EXPECT_TRUE(good.errors.empty()) << good.errors.front();
  EXPECT_EQ(good.Value("a_total", {{"k", "v\"\\\n"}}), 1);
  for (const std::string bad : {
           "# TYPE a counter\na 1\n",                                      // counter not *_total
           "a_total 1\n",                                                  // no TYPE
           "# TYPE a_total counter\na_total{k=\"v\\x\"} 1\n",              // unknown escape
           "# TYPE a_total counter\na_total{k=\"v} 1\n",                   // unterminated value
           "# TYPE a_total counter\na_total{1k=\"v\"} 1\n",                // bad label name
           "# TYPE a_total counter\na_total one\n",                        // bad value
           "# TYPE a_total counter\na_total 1",                            // no final line feed
           "# TYPE g gauge\ng 1\n# TYPE h gauge\nh 1\ng 2\n",              // family split
           "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",  // not cumulative
           "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",                         // no +Inf
           "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",                      // +Inf != count
       }) {
    EXPECT_FALSE(Parse(bad).errors.empty()) << bad;
  }
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override { node_.Start(); }
  void TearDown() override {
    if (HasFailure()) node_.DumpLog("node");
  }
  Scrape Fetch() {
    HttpReply r = HttpBearer(node_.AdminPort(), kToken, "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    Scrape s = Parse(r.body);
    for (const auto& e : s.errors) ADD_FAILURE() << e;
    return s;
  }

  TestNode node_{{}, kToken};
};

TEST_F(Metrics, HealthzAnswersWithoutATokenAndMetricsOnlyWithIt) {
  for (const std::map<std::string, std::string>& headers :
       {std::map<std::string, std::string>{}, {{"Authorization", "Bearer wrong"}}}) {
    HttpReply health = HttpDo(node_.AdminPort(), "GET", "/healthz", headers);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    HttpReply refused = HttpDo(node_.AdminPort(), "GET", "/metrics", headers);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n");
  }
  // The token is not echoed in anything the node serves.
  const HttpReply r = HttpBearer(node_.AdminPort(), kToken, "GET", "/metrics");
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
}

TEST_F(Metrics, EveryFamilyIsServedAndCountersMoveWithTraffic) {
  const Scrape before = Fetch();
  for (const char* name :
       {"kestrune_connected_clients", "kestrune_handshakes_ok_total", "kestrune_handshakes_failed_total",
        "kestrune_frames_in_total", "kestrune_frames_out_total", "kestrune_envelopes_delivered_live_total",
        "kestrune_envelopes_stored_total", "kestrune_envelopes_acked_total", "kestrune_mailbox_envelopes",
        "kestrune_kv_group_commit_batch_size", "kestrune_kv_group_commit_seconds",
        "kestrune_federation_forwards_sent_total", "kestrune_federation_forwards_failed_total",
        "kestrune_federation_forwards_queued_total", "kestrune_dht_peers", "kestrune_dht_lookup_seconds",
        "kestrune_gossip_messages_in_total", "kestrune_gossip_messages_out_total",
        "kestrune_gossip_messages_dropped_total", "kestrune_turn_allocations", "kestrune_turn_relayed_bytes_total",
        "kestrune_sfu_rooms", "kestrune_sfu_participants", "kestrune_media_stored_bytes",
        "kestrune_media_served_bytes_total", "kestrune_limit_refusals_total", "process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_open_fds"}) {
    auto it = before.families.find(name);
    ASSERT_NE(it, before.families.end()) << name;
    EXPECT_FALSE(it->second.help.empty()) << name;
  }
  EXPECT_GT(before.Value("process_resident_memory_bytes"), 0);
  EXPECT_GT(before.Value("process_open_fds"), 0);
  EXPECT_EQ(before.Value("kestrune_connected_clients"), 0);

  const Identity alice = Identity::Generate(), bob = Identity::Generate(), carol = Identity::Generate();
  auto a = node_.Connect(alice);
  auto b = node_.Connect(bob);
  // A client whose answer to the challenge is not a valid one.
  {
    WsClient liar;
    ASSERT_TRUE(liar.Connect(node_.Port()));
    ASSERT_TRUE(liar.ReadChallenge());
    ASSERT_TRUE(liar.Send(R"({"type":"auth","payload":{"pubkey":"nobody","sig":"AAAA"}})"));
    auto refusal = liar.Read();
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("auth failed"), std::string::npos) << *refusal;
  }
  // One envelope live to bob, one into the mailbox of carol (offline).
  for (const auto& [to, id] : {std::pair{&bob, "live-1"}, std::pair{&carol, "stored-1"}}) {
    protocol::SendMessage msg;
    msg.envelope = MakeEnvelope(alice, to->key, id, NowSeconds());
    msg.accept_receipt = MakeAcceptReceipt(*to, alice.key, 1);
    ASSERT_TRUE(a->Send(SendFrame(msg)));
    ASSERT_EQ(a->Read(), std::string(R"({"type":"send_ack","payload":{"envelope_id":")") + id + "\"}}");
  }
  ASSERT_TRUE(ReadEnvelope(*b));
  EXPECT_EQ(Fetch().Value("kestrune_mailbox_envelopes"), 1);
  // A blob of 1000 bytes (not a multiple of 3: its base64 has a short
  // tail) stored by alice and fetched by bob.
  const std::string blob(1000, 'x');
  const std::string media_id = MediaId(blob);
  auto sig = [&](const Identity& id, int64_t n) { return Base64UrlEncode(AsBytes(id.Sign(media_id + Int64BE(n)))); };
  auto up = Request(*a, "media_upload",
                    fmt::format(R"({{"media_id":"{}","blob_b64":"{}","size_bytes":1000,"sig":"{}"}})", media_id,
                                Base64StdEncode(AsBytes(blob)), sig(alice, 1000)));
  ASSERT_EQ(up.type, "media_upload_ack") << up.payload;
  const int64_t now = NowSeconds();
  auto got = Request(*b, "media_fetch",
                     fmt::format(R"({{"media_id":"{}","sig":"{}","ts":{}}})", media_id, sig(bob, now), now));
  ASSERT_EQ(got.type, "media_blob") << got.payload;
  // Carol comes online, gets it from the mailbox and acknowledges it.
  auto c = node_.Connect(carol);
  auto stored = ReadEnvelope(*c);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, "stored-1");
  ASSERT_TRUE(c->Send(R"({"type":"envelope_ack","payload":{"envelope_id":"stored-1"}})"));
  ASSERT_TRUE(WaitFor([&] { return Fetch().Get("kestrune_mailbox_envelopes") == 0.0; }));

  const Scrape after = Fetch();
  auto delta = [&](const std::string& name, const Labels& labels = {}) {
    return after.Value(name, labels) - before.Value(name, labels);
  };
  EXPECT_EQ(after.Value("kestrune_connected_clients"), 3);
  EXPECT_EQ(delta("kestrune_handshakes_ok_total"), 3);
  EXPECT_EQ(delta("kestrune_handshakes_failed_total", {{"reason", "bad_answer"}}), 1);
  EXPECT_EQ(delta("kestrune_handshakes_failed_total", {{"reason", "banned"}}), 0);
  EXPECT_EQ(delta("kestrune_envelopes_delivered_live_total"), 1);
  EXPECT_EQ(delta("kestrune_envelopes_stored_total"), 1);
  EXPECT_EQ(delta("kestrune_envelopes_acked_total"), 1);
  EXPECT_EQ(after.Value("kestrune_media_stored_bytes"), 1000);
  EXPECT_EQ(delta("kestrune_media_served_bytes_total"), 1000);
  struct FrameCase {
    const char* family;
    const char* type;
    double moved;
  } frames[] = {
      {"kestrune_frames_in_total", "auth", 4},
      {"kestrune_frames_in_total", "send_message", 2},
      {"kestrune_frames_in_total", "envelope_ack", 1},
      {"kestrune_frames_in_total", "media_upload", 1},
      {"kestrune_frames_in_total", "media_fetch", 1},
      {"kestrune_frames_in_total", "other", 0},
      {"kestrune_frames_out_total", "media_upload_ack", 1},
      {"kestrune_frames_out_total", "media_blob", 1},
      {"kestrune_frames_out_total", "auth_challenge", 4},
      {"kestrune_frames_out_total", "ack", 3},
      {"kestrune_frames_out_total", "error", 1},
      {"kestrune_frames_out_total", "send_ack", 2},
      {"kestrune_frames_out_total", "deliver_message", 2},
      {"kestrune_frames_out_total", "other", 0},
  };
  for (const auto& f : frames) EXPECT_EQ(delta(f.family, {{"type", f.type}}), f.moved) << f.family << " " << f.type;
  // The mailbox's writes and removals go through group commits.
  EXPECT_GE(delta("kestrune_kv_group_commit_batch_size_count"), 2);
  EXPECT_EQ(after.Value("kestrune_kv_group_commit_seconds_count"),
            after.Value("kestrune_kv_group_commit_batch_size_count"));
  EXPECT_GE(after.Value("process_cpu_seconds_total"), before.Value("process_cpu_seconds_total"));

  // Clients that leave are no longer counted.
  a->Close();
  b->Close();
  c->Close();
  EXPECT_TRUE(WaitFor([&] { return Fetch().Get("kestrune_connected_clients") == 0.0; }));
}

// Connections that never finish a request (idle ones, and ones that send
// half a header) beyond the admin listener's cap: each newcomer closes the
// one that waited longest, so the probe and the API still answer.
TEST_F(Metrics, HealthzAnswersWhileIdleConnectionsFillTheAdminListener) {
  constexpr int kIdle = 320;  // beyond the listener's 256
  std::vector<int> held;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(node_.AdminPort()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (i % 2 == 1) {
      constexpr std::string_view kHalf = "GET /healthz HTTP/1.1\r\nHo";
      ASSERT_EQ(write(fd, kHalf.data(), kHalf.size()), static_cast<ssize_t>(kHalf.size()));
    }
    held.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    const HttpReply r = HttpDo(node_.AdminPort(), "GET", "/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
  const Identity fresh = Identity::Generate();
  EXPECT_NE(node_.Connect(fresh), nullptr);
  const Scrape s = Fetch();
  EXPECT_GE(s.Value("kestrune_limit_refusals_total", {{"limit", "admin_idle_closed"}}), kIdle - 256);
  EXPECT_EQ(s.Value("kestrune_limit_refusals_total", {{"limit", "admin_connections"}}), 0);
  for (int fd : held) close(fd);
}

// A node whose client port another program holds runs on without its
// gateway (its admin server starts): /healthz says so. Deterministic, unlike
// catching a store mid-shutdown; closed stores are covered where a real
// store can be closed under the handler (internal/adminapi/handlers_test).
TEST(Health, ANodeWithoutItsClientListenerIsUnhealthy) {
  const int port = FreeNodePort(), admin_port = FreeTcpPort();
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  TempDir dir;
  ProcessOptions o;
  o.env = {{"PORT", std::to_string(port)}, {"STORAGE_PATH", dir.Path() + "/data"}, {"ADMIN_TOKEN", kToken}};
  o.unset_env = {"STORAGE_GB"};
  o.cwd = dir.Path();
  o.args = {"-public-host", "127.0.0.1", "-admin-addr", "127.0.0.1:" + std::to_string(admin_port)};
  Process node(NODE_BINARY, o);
  ASSERT_TRUE(node.WaitForLine("http: listen tcp", std::chrono::seconds(30)));
  ASSERT_TRUE(node.WaitForLine("admin UI listening", std::chrono::seconds(30)));
  const HttpReply r = HttpDo(admin_port, "GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "websocket listener not serving");
  if (HasFailure()) {
    for (const auto& line : node.Lines()) std::fprintf(stderr, "node| %s\n", line.c_str());
  }
  close(holder);
}

}  // namespace
}  // namespace kestrune::testing
