#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// multistream-select 1.0 (the libp2p connections document): every message is
// <uvarint length><UTF-8 text>'\n', the length counting the newline. Both
// sides start with "/multistream/1.0.0"; the dialer proposes one protocol at a
// time, the listener echoes it to accept or answers "na".
namespace kestrune::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNa = "na";
// Longest message we accept, newline included (the limit js-libp2p and
// go-libp2p also apply to protocol IDs).
inline constexpr size_t kMaxMessageLength = 1024;
// Proposals a listener answers with "na" before it gives up on the dialer.
inline constexpr int kMaxRejections = 32;

// Appends one framed message.
void AppendMessage(Bytes& out, std::string_view text);

// Push parser for framed messages. Feed bytes as they arrive; Next() yields
// one message at a time (without its newline), nullopt when more input is
// needed, or an error for a bad frame. Remaining() returns bytes that follow
// the last message returned, which after a successful negotiation belong to
// the selected protocol.
class Parser {
 public:
  void Feed(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  Result<std::optional<std::string>> Next();
  Bytes TakeRemaining();

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

enum class Outcome { kPending, kSelected, kFailed };

// Dialer side: proposes `protocols` in order and pipelines the multistream
// header with the first proposal (the connections document allows it; it
// saves a round trip).
class Dialer {
 public:
  explicit Dialer(std::vector<std::string> protocols);
  // Bytes to send first.
  Bytes Start();
  // Feeds received bytes; appends any reply to `out`.
  Outcome Feed(ByteView in, Bytes& out);
  const std::string& Selected() const { return selected_; }
  const std::string& FailReason() const { return reason_; }
  Bytes TakeRemaining() { return parser_.TakeRemaining(); }

 private:
  Outcome Fail(std::string reason);
  std::vector<std::string> protocols_;
  size_t next_ = 0;
  bool header_seen_ = false;
  Parser parser_;
  std::string selected_;
  std::string reason_;
  Outcome outcome_ = Outcome::kPending;
};

// Listener side. `supported` decides whether a proposed protocol is served.
class Listener {
 public:
  using Supported = bool (*)(void* ctx, std::string_view protocol);
  Listener(Supported supported, void* ctx) : supported_(supported), ctx_(ctx) {}
  // Our header, sent without waiting for the dialer's.
  Bytes Start();
  Outcome Feed(ByteView in, Bytes& out);
  const std::string& Selected() const { return selected_; }
  const std::string& FailReason() const { return reason_; }
  Bytes TakeRemaining() { return parser_.TakeRemaining(); }

 private:
  Outcome Fail(std::string reason);
  Supported supported_;
  void* ctx_;
  bool header_seen_ = false;
  int rejections_ = 0;
  Parser parser_;
  std::string selected_;
  std::string reason_;
  Outcome outcome_ = Outcome::kPending;
};

}  // namespace kestrune::p2p::multistream
