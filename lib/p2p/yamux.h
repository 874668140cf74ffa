#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/encoding.h"
#include "lib/base/error.h"

// yamux as libp2p uses it (the hashicorp framing, libp2p yamux document).
// Every frame starts with a 12-byte header, all fields big-endian:
//   version u8 (0) | type u8 | flags u16 | stream id u32 | length u32
// type 0 data (length = payload bytes that follow), 1 window update (length =
// window delta), 2 ping (length = opaque value, stream 0), 3 go away (length =
// error code, stream 0). Flags: SYN 1, ACK 2, FIN 4, RST 8.
namespace kestrune::p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this window in both directions.
inline constexpr uint32_t kInitialWindow = 256 * 1024;
// A receive window grows up to this (js-libp2p allows windows up to 16 MiB
// too); data frames never exceed it, whatever the window.
inline constexpr uint32_t kMaxWindow = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxFrameData = kMaxWindow;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flags : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = 0;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
void AppendHeader(Bytes& out, const Header& h);
// Checks version and type; flags and ids are checked by the session.
Result<Header> DecodeHeader(ByteView in12);

// A frame as the push parser returns it.
struct Frame {
  Header header;
  Bytes data;  // data frames only
};

// Push parser: header, then `length` data bytes for data frames. Input is
// taken from the front of the span each call is given, which it advances;
// a frame's data is copied once, straight into the frame.
class FrameParser {
 public:
  // The header of the next frame as soon as its 12 bytes are in, before its
  // data: a receiver judges a data frame's length against its window here,
  // instead of buffering up to kMaxFrameData bytes first. nullopt when `in`
  // ran out first (its bytes are kept); error on a bad header or an
  // oversized data frame.
  Result<std::optional<Header>> PeekHeader(ByteView& in);
  // The next complete frame, nullopt when `in` ran out first (its bytes are
  // kept); errors as PeekHeader. Without `keep`, the data is skipped instead
  // of stored (the frame comes back with its header's length but no data).
  Result<std::optional<Frame>> Next(ByteView& in, bool keep = true);

 private:
  uint8_t head_[kHeaderSize] = {};
  size_t head_size_ = 0;
  std::optional<Header> header_;  // of the frame whose data comes next
  Bytes data_;                    // its data so far, when kept
  size_t data_seen_ = 0;          // its data so far, kept or skipped
};

struct SessionConfig {
  uint32_t initial_window = kInitialWindow;
  // A stream's receive window doubles, up to `max_window`, while it is
  // small for the path's bandwidth-delay product (see Session::SendCredit);
  // the windows of all streams together grow by at most `max_growth` beyond
  // their initial ones.
  uint32_t max_window = kMaxWindow;
  uint64_t max_growth = 2 * uint64_t{kMaxWindow};
  // Streams open at once on this session (both directions); an inbound SYN
  // beyond it is answered with RST.
  size_t max_streams = 1024;
  // Per-frame cap on data we send (keeps one stream from hogging the wire).
  uint32_t max_send_frame = 64 * 1024;
  // The clock that times pings and window updates; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

// Stream-level events for the code that drives the session.
enum class EventType : uint8_t {
  kInbound,      // remote opened a stream (SYN)
  kAcked,        // remote acknowledged our SYN
  kReadable,     // data or FIN arrived
  kWritable,     // send window grew
  kReset,        // stream reset by the remote
  kPong,         // answer to our ping: value in `value`
  kGoAway,       // remote will open no more streams; code in `value`
};
struct Event {
  EventType type;
  uint32_t stream_id = 0;
  uint32_t value = 0;
};

// Session is the whole yamux state machine without I/O: feed it received
// bytes, act on streams, and send what TakeOutput() returns. The dialer of
// the connection is the client and opens odd stream IDs, the listener even.
class Session {
 public:
  Session(bool client, SessionConfig config = {});

  // Network input. An error means a protocol violation: the caller sends the
  // go-away already queued in the output and closes the connection.
  Status Feed(ByteView bytes);
  std::vector<Event> TakeEvents();
  Bytes TakeOutput();
  // Swaps the pending output into `out` (cleared first), so a caller that
  // keeps `out` between calls lends its capacity back: no allocation per
  // flush on a busy connection.
  void TakeOutputInto(Bytes& out);
  size_t PendingOutput() const { return out_.size(); }

  // Opens a stream (sends a window update with SYN).
  Result<uint32_t> Open();
  // Writes up to the send window (and at most `max_send_frame` per frame);
  // returns the number of bytes queued, 0 when the window is closed.
  Result<size_t> Write(uint32_t id, ByteView data);
  // Starts one data frame of up to `n` bytes (at most `max_send_frame`,
  // within the send window) and returns its header, which counts as sent:
  // the caller sends it and that many bytes of data right after the output
  // queued so far, without the session copying them. Length 0: the window
  // is closed.
  Result<Header> StartDataFrame(uint32_t id, size_t n);
  // Moves min(`max`, Readable()) received bytes into `out`; sends a window
  // update when enough of the window has been consumed.
  size_t Read(uint32_t id, Bytes& out, size_t max);
  // Like Read, but with `out` empty and a whole received frame at the front
  // that fits in `max`, moves that frame alone (no copy; possibly fewer bytes
  // than are readable).
  size_t ReadChunk(uint32_t id, Bytes& out, size_t max);
  size_t Readable(uint32_t id) const;
  bool RemoteClosed(uint32_t id) const;   // FIN received (after buffered data)
  bool IsReset(uint32_t id) const;        // reset, or unknown stream
  uint32_t SendWindow(uint32_t id) const;
  // Half-close: sends FIN.
  void CloseWrite(uint32_t id);
  // Sends RST and forgets the stream.
  void Reset(uint32_t id);
  // Forgets a stream the application is done with; resets it if we had not
  // closed our side yet. Later frames for it are dropped.
  void Release(uint32_t id);

  // A ping whose answer also measures the round trip that window growth
  // works with.
  void Ping(uint32_t value);
  void GoAway(GoAwayCode code);
  bool RemoteWentAway() const { return remote_goaway_; }
  size_t StreamCount() const { return streams_.size(); }
  // The receive window a stream has now (initial_window until it grows).
  uint32_t RecvWindowSize(uint32_t id) const;
  // What all streams' windows have grown by together.
  uint64_t Growth() const { return growth_; }
  // The last ping's round trip; zero before the first pong.
  std::chrono::steady_clock::duration Rtt() const { return rtt_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Stream {
    uint32_t send_window = 0;
    uint32_t recv_window = 0;  // what the remote may still send
    uint32_t window = 0;       // what we grant in all: recv_window + unread data + credit due
    TimePoint epoch{};         // when we last sent credit, or opened
    // Received data frames, each kept as the parser delivered it (no byte
    // queue); the front one is consumed from `recv_offset`.
    std::deque<Bytes> recv;
    size_t recv_offset = 0;
    size_t recv_size = 0;  // bytes readable across `recv`
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    bool acked = false;  // we acknowledged their SYN / they acknowledged ours
    bool inbound = false;
  };

  Status CheckDataLength(const Header& h);
  bool KeepsData(const Header& h) const;
  Status HandleFrame(Frame& f);
  size_t Consume(uint32_t id, Bytes& out, size_t max, bool whole_frame);
  Status ProtocolError(std::string text);
  void SendWindowUpdate(uint32_t id, uint16_t flags, uint32_t delta);
  void SendCredit(uint32_t id, Stream& s);
  void Forget(std::map<uint32_t, Stream>::iterator it);

  bool client_;
  SessionConfig config_;
  uint32_t next_id_;
  std::map<uint32_t, Stream> streams_;
  uint64_t growth_ = 0;  // sum of (window - initial_window) over streams_
  // The largest window any stream was granted: all a stream we no longer
  // track may still have in flight.
  uint32_t largest_window_;
  std::chrono::steady_clock::duration rtt_{};
  TimePoint ping_at_{};  // when the ping with `ping_value_` left
  uint32_t ping_value_ = 0;
  bool ping_timed_ = false;
  FrameParser parser_;
  std::vector<Event> events_;
  Bytes out_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool failed_ = false;
};

}  // namespace kestrune::p2p::yamux
