/*
 * Agrees on a protocol with a peer by exchanging length-prefixed lines. Each side sends the bytes
 * from Start, then passes received data to Feed and sends what that appends to out, until the
 * outcome is no longer pending. Both sides expect the header first; after it the dialer proposes
 * one protocol at a time and the listener echoes or declines it. A settled outcome is final: later
 * Feed calls return it and ignore their input.
 */
#include "lib/p2p/multistream.h"

#include "lib/p2p/multiformats.h"

namespace kestrune::p2p::multistream {

// The length counts the newline: "abc" is written as 04 61 62 63 0a.
void AppendMessage(Bytes& out, std::string_view text) {
  AppendUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

// An empty optional means more bytes are needed. pos_ has not moved then, so the next call reads
// the same prefix again.
Result<std::optional<std::string>> Parser::Next() {
  ByteView rest = ByteView(buf_).subspan(pos_);
  const VarintRead len = ReadUvarint(rest);
  if (len.status == VarintStatus::kNeedMore) return std::optional<std::string>();
  if (len.status == VarintStatus::kInvalid) return Error::Msg("multistream: bad length prefix");
  // Zero leaves no room for the newline, and msg.back() below needs at least one byte. An
  // oversized length fails here at once instead of waiting for its bytes.
  if (len.value == 0 || len.value > kMaxMessageLength) return Error::Msg("multistream: message length out of range");
  // The subtraction cannot wrap, since the prefix was read from rest.
  if (rest.size() - len.size < len.value) return std::optional<std::string>();
  ByteView msg = rest.subspan(len.size, static_cast<size_t>(len.value));
  if (msg.back() != '\n') return Error::Msg("multistream: message without trailing newline");
  pos_ += len.size + msg.size();
  // Copied out before buf_ is cleared, because msg is a view into it.
  std::string text(AsText(msg.first(msg.size() - 1)));
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(text));
}

// Hands over the bytes received after the last parsed message and leaves the parser empty.
Bytes Parser::TakeRemaining() {
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return out;
}

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

Bytes Dialer::Start() {
  Bytes out;
  AppendMessage(out, kProtocolId);
  // The first proposal goes out with the header, without waiting for the peer's. next_ counts the
  // proposals sent, so the one awaiting an answer is protocols_[next_ - 1].
  if (!protocols_.empty()) AppendMessage(out, protocols_[next_++]);
  return out;
}

Outcome Dialer::Fail(std::string reason) {
  reason_ = std::move(reason);
  return outcome_ = Outcome::kFailed;
}

Outcome Dialer::Feed(ByteView in, Bytes& out) {
  if (outcome_ != Outcome::kPending) return outcome_;
  parser_.Feed(in);
  for (;;) {
    auto msg = parser_.Next();
    if (!msg) return Fail(msg.error().Text());
    if (!msg->has_value()) return Outcome::kPending;
    const std::string& text = **msg;
    if (!header_seen_) {
      if (text != kProtocolId) return Fail("multistream: peer does not speak " + std::string(kProtocolId));
      header_seen_ = true;
      continue;
    }
    // Nothing has been proposed yet, and next_ - 1 would wrap around.
    if (next_ == 0) return Fail("multistream: unexpected message");
    if (text == protocols_[next_ - 1]) {
      selected_ = text;
      return outcome_ = Outcome::kSelected;
    }
    if (text != kNa) return Fail("multistream: unexpected answer to proposal");
    // The refused proposal was the last in the list.
    if (next_ >= protocols_.size()) return Fail("multistream: protocols not supported");
    AppendMessage(out, protocols_[next_++]);
  }
}

Bytes Listener::Start() {
  Bytes out;
  AppendMessage(out, kProtocolId);
  return out;
}

Outcome Listener::Fail(std::string reason) {
  reason_ = std::move(reason);
  return outcome_ = Outcome::kFailed;
}

Outcome Listener::Feed(ByteView in, Bytes& out) {
  if (outcome_ != Outcome::kPending) return outcome_;
  parser_.Feed(in);
  for (;;) {
    auto msg = parser_.Next();
    if (!msg) return Fail(msg.error().Text());
    if (!msg->has_value()) return Outcome::kPending;
    const std::string& text = **msg;
    if (!header_seen_) {
      if (text != kProtocolId) return Fail("multistream: peer does not speak " + std::string(kProtocolId));
      header_seen_ = true;
      continue;
    }
    // A repeated header, a refusal or an empty line is declined without asking supported_.
    if (text != kProtocolId && text != kNa && !text.empty() && supported_(ctx_, text)) {
      // Echoing the name is the acceptance that Dialer::Feed compares with its proposal. Returning
      // at once leaves any bytes that follow in the parser.
      AppendMessage(out, text);
      selected_ = text;
      return outcome_ = Outcome::kSelected;
    }
    // Anything else, "ls" included, is declined.
    if (++rejections_ > kMaxRejections) return Fail("multistream: too many rejected proposals");
    // The first kMaxRejections declined proposals get this answer; the next one ends the
    // negotiation.
    AppendMessage(out, kNa);
  }
}

}  // namespace kestrune::p2p::multistream
