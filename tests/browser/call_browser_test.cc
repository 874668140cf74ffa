// Group calls in headless Chromium against a real node: call_test.mjs holds
// a three-member call through the node's SFU; this test starts the node and
// reports what the driver saw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "tests/support/node_fixture.h"
#include "tests/support/process.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CallBrowser, ThreeMembersSeeAndHearEachOtherThroughTheNode) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "install Debian's chromium (scripts/install-deps.sh)";
  ASSERT_TRUE(fs::exists(fs::path(BROWSER_DIR) / "node_modules" / "playwright-core"))
      << "playwright-core is missing: run npm ci in " << BROWSER_DIR;
  TestNode node;
  node.Start();
  struct DumpOnFailure {
    TestNode& node;
    ~DumpOnFailure() {
      if (::testing::Test::HasFailure()) node.DumpLog("node");
    }
  } dump{node};

  ProcessOptions o;
  o.args = {std::string(BROWSER_DIR) + "/call_test.mjs",
            fmt::format(R"({{"wsPort":{},"shots":"{}"}})", node.Port(), SCREENSHOT_DIR)};
  o.cwd = BROWSER_DIR;
  Process driver(NODEJS, o);
  const auto status = driver.Wait(180s);
  for (const auto& line : driver.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
  ASSERT_EQ(status, 0) << "the call driver failed (its steps are above)";
  // The leaver's transport was taken down and its figures logged: the
  // hostile datagrams the driver sent her were each dropped and counted.
  auto line = node.Proc().WaitForLine(" left call call-1: rtp in ", 5s);
  ASSERT_TRUE(line);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(dropped stun (\d+) dtls (\d+) srtp (\d+))"))) << *line;
  EXPECT_GE(std::stoi(m[1]), 1) << *line;
  EXPECT_GE(std::stoi(m[2]), 1) << *line;
  EXPECT_GE(std::stoi(m[3]), 1) << *line;
}

}  // namespace
}  // namespace kestrune::testing
