// The catch-up protocol: one JSON request and one JSON response per stream,
// each followed by a line feed, under a 15-second deadline on both sides.

#include <algorithm>

#include <fmt/format.h>

#include "internal/gossip/host.h"
#include "lib/log/log.h"

namespace kestrune::gossip {

namespace {

// Reads until a line feed, the end of the stream, or more than `limit`
// bytes; the line feed and anything after it are not returned. Reading
// stops at the line feed, so a peer that sends one value and waits is
// served at once.
Task<Result<std::string>> ReadValue(p2p::Stream& stream, size_t limit) {
  std::string text;
  for (;;) {
    auto chunk = co_await stream.Read(limit + 1 - text.size());
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;  // end of stream
    text.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    if (auto lf = text.find('\n'); lf != std::string::npos) {
      text.resize(lf);
      break;
    }
    if (text.size() > limit) co_return Error::Msg(fmt::format("message longer than {} bytes", limit));
  }
  co_return text;
}

Task<Status> WriteLine(p2p::Stream& stream, std::string text) {
  text.push_back('\n');
  Status st = co_await stream.Write(AsBytes(text));
  co_return st;
}

}  // namespace

Task<void> Host::ServeCatchup(p2p::Stream stream) {
  stream.SetDeadline(kCatchupStreamLimit);
  const std::string remote = stream.RemotePeer().ToString();
  auto text = co_await ReadValue(stream, kMaxCatchupRequest);
  Result<CatchupRequest> req = text ? json::Decode<CatchupRequest>(*text) : Result<CatchupRequest>(text.error());
  if (!req) {
    log::Printf("gossip catchup: decode req from {}: {}", remote, req.error().Text());
    stream.Reset();
    co_return;
  }
  if (req->channel_id.empty()) {
    stream.Reset();
    co_return;
  }
  if (req->limit < 1 || req->limit > kMaxCatchupLimit) req->limit = kDefaultCatchupLimit;

  CatchupSource* source = nullptr;
  {
    std::lock_guard lock(mu_);
    source = source_;
  }
  CatchupResponse resp;
  if (source != nullptr) {
    auto state = co_await source->GetState(req->channel_id);
    if (state) {
      resp.state_json = std::move(state->snapshot_json);
      resp.state_sig_b64 = std::move(state->sig_b64);
    }
    if (req->since_ms != 0) {
      auto page = co_await source->ListPostsSince(req->channel_id, req->since_ms, req->limit);
      resp.posts = std::move(page.posts);
      resp.next_since_ms = page.next_since_ms;
    } else {
      resp.posts = co_await source->ListPostsLast(req->channel_id, req->limit);
    }
  }
  std::string encoded = json::Encode(resp);
  Status written = co_await WriteLine(stream, std::move(encoded));
  if (!written) {
    log::Printf("gossip catchup: encode resp to {}: {}", remote, written.error().Text());
    stream.Reset();
    co_return;
  }
  Status closed = co_await stream.CloseWrite();
  if (!closed) co_return;
  // The client may still be reading what we wrote: dropping the stream
  // before its half-close would reset it. Its close, or the deadline, ends
  // the wait.
  auto rest = co_await stream.ReadAll(kMaxCatchupRequest);
  (void)rest;
}

Task<Result<CatchupResponse>> Host::Catchup(p2p::PeerId peer, std::string channel_id, int64_t since_ms, int64_t limit,
                                            Deadline deadline) {
  const Deadline end = std::min(deadline, std::chrono::steady_clock::now() + kCatchupStreamLimit);
  const auto left = std::max<p2p::Duration>(end - std::chrono::steady_clock::now(), p2p::Duration::zero());
  const std::string peer_text = peer.ToString();
  std::vector<std::string> protocols{std::string(kCatchupProtocol)};
  auto stream = co_await host_.NewStream(peer, std::move(protocols), left);
  if (!stream) co_return Error::Msg(fmt::format("open catchup stream to {}: {}", peer_text, stream.error().Text()));
  stream->SetDeadline(std::max<p2p::Duration>(end - std::chrono::steady_clock::now(), p2p::Duration::zero()));

  CatchupRequest req{std::move(channel_id), since_ms, limit};
  std::string encoded = json::Encode(req);
  Status sent = co_await WriteLine(*stream, std::move(encoded));
  if (!sent) {
    stream->Reset();
    co_return sent.error().Wrap("send catchup req");
  }
  (void)co_await stream->CloseWrite();

  auto text = co_await ReadValue(*stream, kMaxCatchupResponse);
  Result<CatchupResponse> resp = text ? json::Decode<CatchupResponse>(*text) : Result<CatchupResponse>(text.error());
  stream->Reset();
  if (!resp) co_return resp.error().Wrap(fmt::format("decode catchup resp from {}", peer_text));
  co_return resp;
}

}  // namespace kestrune::gossip
