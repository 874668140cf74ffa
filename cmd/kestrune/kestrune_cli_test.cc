#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
