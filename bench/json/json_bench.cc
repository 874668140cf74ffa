// Decode and re-encode a deliver_message frame carrying a 1 KiB envelope
// payload, against a plain Boost.JSON parse + serialize of the same text.
// Compare the two times of one run; absolute numbers vary by machine.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <random>

#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"

namespace {

using namespace kestrune;

std::string MakeFrame() {
  std::mt19937 rng(42);
  protocol::Envelope env;
  env.id = "6f1c2a4e-9b7d-4c1e-8a3f-2d5b7e9c1a0b";
  env.from = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  env.to = "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw";
  Bytes payload(1024);
  for (auto& b : payload) b = static_cast<uint8_t>(rng());
  env.payload = payload;
  env.ts = 1700000000;
  env.ttl = 86400;
  return protocol::EncodeFrame("deliver_message", env);
}

const std::string kFrame = MakeFrame();

void BM_KestruneFrameRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = protocol::DecodeFrame(kFrame);
    auto env = protocol::DecodePayload<protocol::Envelope>(frame->payload);
    std::string out = protocol::EncodeFrame(frame->type, *env);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_KestruneFrameRoundTrip);

void BM_BoostJsonParseSerialize(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(kFrame);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_BoostJsonParseSerialize);

}  // namespace

BENCHMARK_MAIN();
