#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/p2p/test_keys.h"

namespace {

struct ProcessResult {
  int status;
  std::string out;
};

// Runs `kestrune <args>` with `input` on stdin; stderr is discarded.
ProcessResult Kestrune(const std::string& args, const std::string& input) {
  char path[] = "/tmp/kestrune_cli_testXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << input;
  const std::string cmd = std::string("'") + KESTRUNE_BIN + "' " + args + " < " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ProcessResult r{-1, {}};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  unlink(path);
  return r;
}

TEST(KestruneCanonical, ReproducesTheSortedKeyTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({ "b": 1, "a": "x<y", "sig_b64": "…" })", R"({"a":"x\u003cy","b":1})"},
      {R"({"version":1.0,"n":1e3,"f":0.50})", R"({"f":0.5,"n":1000,"version":1})"},
      {R"({"t":1700000000123})", R"({"t":1700000000123})"},
      {R"({"t":9007199254740993})", R"({"t":9007199254740992})"},
      {R"({"x":1e21,"y":0.0000001,"z":0.000001,"w":-0})", R"({"w":-0,"x":1e+21,"y":1e-7,"z":0.000001})"},
      {R"({"s":"a\/b\u00e9\u2028\u0001\t"})", "{\"s\":\"a/b\xc3\xa9\\u2028\\u0001\\t\"}"},
      {R"({"B":1,"a":2,"ab":3})", R"({"B":1,"a":2,"ab":3})"},
      {R"({"o":{"z":1,"sig_b64":"k","a":[3,1,{"d":0,"c":0}]}})", R"({"o":{"a":[3,1,{"c":0,"d":0}],"sig_b64":"k","z":1}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({})", R"({})"},
      {"{\"s\":\"a\xffz\x7f\"}", "{\"s\":\"a\xef\xbf\xbdz\x7f\"}"},
  };
  for (const auto& c : cases) {
    ProcessResult r = Kestrune("canonical --item", c.in);
    EXPECT_EQ(r.status, 0) << c.in;
    EXPECT_EQ(r.out, c.want + "\n") << c.in;
  }
  // Without --item the top-level signature stays.
  EXPECT_EQ(Kestrune("canonical", R"({"sig_b64":"s","a":1})").out, "{\"a\":1,\"sig_b64\":\"s\"}\n");
}

TEST(KestruneCanonical, ExitCodes) {
  struct Case {
    std::string args, in;
    int status;
  } cases[] = {
      {"canonical", "{\"a\":", 1},
      {"canonical", "{\"a\":1e400}", 1},
      {"canonical", "", 1},
      {"canonical --bogus", "{}", 2},
      {"frobnicate", "", 2},
      {"", "", 2},
      {"--help", "", 0},
      {"canonical --help", "", 0},
  };
  for (const auto& c : cases) {
    ProcessResult r = Kestrune(c.args, c.in);
    EXPECT_EQ(r.status, c.status) << c.args << " < " << c.in;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
}

// A file holding `bytes`, removed when the test ends.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char path[] = "/tmp/kestrune_cli_keyXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = path;
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string FromHex(std::string_view hex) { return std::string(kestrune::AsText(kestrune::HexDecode(hex).value())); }

// Private-key protobuf of a fixed Ed25519 identity (08 01: Ed25519; 12 40:
// seed ‖ public key) and the peer ID js-libp2p derives from it.
constexpr std::string_view kKeyHex =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d"
    "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kPeerText = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Every key type: identity multihash for keys whose public-key protobuf is at
// most 42 bytes (Ed25519 "12D3KooW…", Secp256k1 "16Uiu2…"), sha2-256 above
// (RSA and ECDSA "Qm…").
TEST(KestrunePeerId, PrintsThePeerIdOfAKeyFileOfEveryType) {
  for (const auto& k : kestrune::p2p::testing::kTestKeys) {
    TempFile key(FromHex(k.private_hex));
    ProcessResult r = Kestrune("peer-id " + key.Path(), "");
    EXPECT_EQ(r.status, 0) << k.name;
    EXPECT_EQ(r.out, std::string(k.peer_id) + "\n") << k.name;
  }
}

TEST(KestrunePeerId, RejectsWhatIsNotAKeyFile) {
  const std::string key = FromHex(kKeyHex);
  TempFile truncated(key.substr(0, key.size() - 1));
  TempFile garbage("not a key\n");
  TempFile empty("");
  std::string wrong_type = key;
  wrong_type[1] = '\x05';  // no such key type
  TempFile unknown_type(wrong_type);
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"peer-id " + truncated.Path(), 1},
      {"peer-id " + garbage.Path(), 1},
      {"peer-id " + empty.Path(), 1},
      {"peer-id " + unknown_type.Path(), 1},
      {"peer-id /nonexistent/libp2p_ed25519.key", 1},
      {"peer-id", 2},
      {"peer-id a b", 2},
      {"peer-id --bogus", 2},
      {"peer-id --help", 0},
  };
  for (const auto& c : cases) {
    ProcessResult r = Kestrune(c.args, "");
    EXPECT_EQ(r.status, c.status) << c.args;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
}

// Argument errors are found before any dialling.
TEST(KestrunePing, UsageErrors) {
  const std::string peer(kPeerText);
  const std::string addr = "/ip4/127.0.0.1/tcp/1/p2p/" + peer;
  const std::string cases[] = {
      "ping",
      "ping /ip4/127.0.0.1/tcp/4001",              // no /p2p part
      "ping /p2p/" + peer,                         // nothing to dial
      "ping /ip4/300.0.0.1/tcp/1/p2p/" + peer,     // does not parse
      "ping " + addr + " --count 0",
      "ping " + addr + " --count x",
      "ping " + addr + " --count",
      "ping " + addr + " --timeout -1",
      "ping " + addr + " " + addr,
  };
  for (const auto& args : cases) {
    ProcessResult r = Kestrune(args, "");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
  }
  EXPECT_EQ(Kestrune("ping --help", "").status, 0);
}

}  // namespace
