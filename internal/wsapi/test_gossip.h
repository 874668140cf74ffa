#pragma once

// A gossip layer for the gateway's tests: records every call as a line of
// text and answers with what the test set.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/wsapi/channel_gossip.h"

namespace kestrune::wsapi::testing {

class RecordingGossip final : public ChannelGossip {
 public:
  std::mutex mu;
  // "join <ch>", "state|post|comment <ch> <text…>", "pick <ch> <deadline in
  // 25..30 s>", "connect <addrs,…> <deadline over 25 s>", "catchup <peer>
  // <ch> <since> <limit>".
  std::vector<std::string> calls;
  Status publish_result = Ok();
  Result<std::string> peer = std::string("12D3KooWpeer");
  Result<CatchupResponse> catchup = CatchupResponse{};
  // Runs before a catch-up answers (what else happens meanwhile).
  std::function<void()> during_catchup;

  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  boost::asio::awaitable<Status> Join(std::string ch) override {
    Record("join " + ch);
    co_return Ok();
  }
  boost::asio::awaitable<Status> PublishState(std::string ch, std::string text, std::string sig, Deadline) override {
    Record(fmt::format("state {} {} {}", ch, text, sig));
    Status r = publish_result;
    co_return r;
  }
  boost::asio::awaitable<Status> PublishPost(std::string ch, std::string text, Deadline) override {
    Record(fmt::format("post {} {}", ch, text));
    Status r = publish_result;
    co_return r;
  }
  boost::asio::awaitable<Status> PublishComment(std::string ch, std::string text, Deadline) override {
    Record(fmt::format("comment {} {}", ch, text));
    Status r = publish_result;
    co_return r;
  }
  boost::asio::awaitable<Result<std::string>> PickCatchupPeer(std::string ch, Deadline deadline) override {
    const auto left = deadline - std::chrono::steady_clock::now();
    Record(fmt::format("pick {} {}", ch, left > std::chrono::seconds(25) && left <= std::chrono::seconds(30)));
    Result<std::string> r = peer;
    co_return r;
  }
  boost::asio::awaitable<Result<std::string>> ConnectAndPickPeer(std::vector<std::string> addrs,
                                                                 Deadline deadline) override {
    const auto left = deadline - std::chrono::steady_clock::now();
    Record(fmt::format("connect {} {}", fmt::join(addrs, ","), left > std::chrono::seconds(25)));
    Result<std::string> r = peer;
    co_return r;
  }
  boost::asio::awaitable<Result<CatchupResponse>> Catchup(std::string from, std::string ch, int64_t since,
                                                          int64_t limit, Deadline) override {
    Record(fmt::format("catchup {} {} {} {}", from, ch, since, limit));
    if (during_catchup) during_catchup();
    Result<CatchupResponse> r = catchup;
    co_return r;
  }
};

}  // namespace kestrune::wsapi::testing
