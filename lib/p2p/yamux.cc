#include "lib/p2p/yamux.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lib/p2p/input_buffer.h"

namespace kestrune::p2p::yamux {
namespace {
// Received data frames smaller than this are appended to the previous buffer.
constexpr size_t kCoalesceBelow = 4096;
}  // namespace

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
}

void AppendHeader(Bytes& out, const Header& h) {
  uint8_t buf[kHeaderSize];
  EncodeHeader(h, buf);
  out.insert(out.end(), buf, buf + kHeaderSize);
}

Result<Header> DecodeHeader(ByteView in) {
  if (in.size() < kHeaderSize) return Error::Msg("yamux: short header");
  Header h;
  h.version = in[0];
  if (h.version != 0) return Error::Msg(fmt::format("yamux: unsupported version {}", h.version));
  if (in[1] > 3) return Error::Msg(fmt::format("yamux: unknown frame type {}", in[1]));
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  h.length = (uint32_t{in[8]} << 24) | (uint32_t{in[9]} << 16) | (uint32_t{in[10]} << 8) | in[11];
  return h;
}

Result<std::optional<Header>> FrameParser::PeekHeader(ByteView& in) {
  if (header_) return header_;
  ByteView head;
  if (head_size_ == 0 && in.size() >= kHeaderSize) {
    head = in.first(kHeaderSize);  // the common case: decoded where it lies
    in = in.subspan(kHeaderSize);
  } else {
    const size_t take = std::min(kHeaderSize - head_size_, in.size());
    if (take > 0) std::memcpy(head_ + head_size_, in.data(), take);
    head_size_ += take;
    in = in.subspan(take);
    if (head_size_ < kHeaderSize) return std::optional<Header>();
    head = ByteView(head_, kHeaderSize);
    head_size_ = 0;
  }
  auto h = DecodeHeader(head);
  if (!h) return h.error();
  if (h->type == FrameType::kData && h->length > kMaxFrameData) return Error::Msg("yamux: data frame too large");
  header_ = *h;
  data_seen_ = 0;
  return header_;
}

Result<std::optional<Frame>> FrameParser::Next(ByteView& in, bool keep) {
  auto h = PeekHeader(in);
  if (!h) return h.error();
  if (!*h) return std::optional<Frame>();
  const size_t length = (*h)->type == FrameType::kData ? (*h)->length : 0;
  if (!keep) Bytes().swap(data_);
  const size_t take = std::min(length - data_seen_, in.size());
  if (keep) {
    // Within the receive window the session checked: the whole frame is
    // allowed to take this much.
    if (data_seen_ == 0) data_.reserve(length);
    AppendBytes(data_, in.first(take));
  }
  data_seen_ += take;
  in = in.subspan(take);
  if (data_seen_ < length) return std::optional<Frame>();
  Frame f{**h, std::move(data_)};
  data_ = Bytes();
  header_.reset();
  return std::optional<Frame>(std::move(f));
}

Session::Session(bool client, SessionConfig config)
    : client_(client), config_(std::move(config)), next_id_(client ? 1 : 2), largest_window_(config_.initial_window) {}

Status Session::ProtocolError(std::string text) {
  if (!failed_) GoAway(GoAwayCode::kProtocolError);
  failed_ = true;
  return Error::Msg(std::move(text));
}

void Session::SendWindowUpdate(uint32_t id, uint16_t flags, uint32_t delta) {
  AppendHeader(out_, Header{0, FrameType::kWindowUpdate, flags, id, delta});
}

Status Session::Feed(ByteView bytes) {
  if (failed_) return Error::Msg("yamux: session failed");
  for (;;) {
    auto h = parser_.PeekHeader(bytes);
    if (!h) return ProtocolError(h.error().Text());
    if (!*h) return Ok();
    if (auto st = CheckDataLength(**h); !st) return st;
    auto f = parser_.Next(bytes, KeepsData(**h));
    if (!f) return ProtocolError(f.error().Text());
    if (!f->has_value()) return Ok();
    if (auto st = HandleFrame(**f); !st) return st;
  }
}

// A data frame may carry at most what its stream's receive window allows; a
// frame for a stream we no longer track at most the largest window we ever
// granted. Judged on the header alone, so a peer cannot make us buffer a
// frame we would refuse anyway.
Status Session::CheckDataLength(const Header& h) {
  if (h.type != FrameType::kData || h.length == 0 || h.stream_id == 0) return Ok();
  uint32_t window = config_.initial_window;
  if (!(h.flags & kSyn)) {
    auto it = streams_.find(h.stream_id);
    window = it != streams_.end() ? it->second.recv_window : largest_window_;
  }
  if (h.length > window) return ProtocolError("yamux: receive window exceeded");
  return Ok();
}

// Data for a stream that is gone or reset is dropped: it need not be stored
// on its way there.
bool Session::KeepsData(const Header& h) const {
  if (h.type != FrameType::kData || (h.flags & kSyn)) return true;
  auto it = streams_.find(h.stream_id);
  return it != streams_.end() && !it->second.reset;
}

Status Session::HandleFrame(Frame& f) {
  const Header& h = f.header;
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & kSyn) {
        AppendHeader(out_, Header{0, FrameType::kPing, kAck, 0, h.length});
      } else if (h.flags & kAck) {
        if (ping_timed_ && h.length == ping_value_) {
          rtt_ = config_.now() - ping_at_;
          ping_timed_ = false;
        }
        events_.push_back({EventType::kPong, 0, h.length});
      }
      return Ok();
    case FrameType::kGoAway:
      remote_goaway_ = true;
      events_.push_back({EventType::kGoAway, 0, h.length});
      return Ok();
    case FrameType::kData:
    case FrameType::kWindowUpdate: break;
  }
  if (h.stream_id == 0) return ProtocolError("yamux: stream frame on stream 0");

  auto it = streams_.find(h.stream_id);
  if (h.flags & kSyn) {
    if (it != streams_.end()) return ProtocolError("yamux: duplicate stream id");
    // The remote opens ids of the other parity: even when we are the client.
    const bool remote_odd = !client_;
    if (((h.stream_id & 1) == 1) != remote_odd) return ProtocolError("yamux: stream id of wrong parity");
    if (streams_.size() >= config_.max_streams || local_goaway_) {
      SendWindowUpdate(h.stream_id, kRst, 0);
      return Ok();
    }
    Stream s;
    s.send_window = config_.initial_window;
    s.recv_window = config_.initial_window;
    s.window = config_.initial_window;
    s.epoch = config_.now();
    s.acked = true;
    s.inbound = true;
    it = streams_.emplace(h.stream_id, std::move(s)).first;
    SendWindowUpdate(h.stream_id, kAck, 0);
    events_.push_back({EventType::kInbound, h.stream_id, 0});
  } else if (it == streams_.end()) {
    // A frame for a stream we already reset or released: the remote may not
    // have seen our RST yet. Drop it.
    return Ok();
  }
  Stream& s = it->second;
  if ((h.flags & kAck) && !s.inbound && !s.acked) {
    s.acked = true;
    events_.push_back({EventType::kAcked, h.stream_id, 0});
  }
  if (h.type == FrameType::kWindowUpdate && h.length > 0) {
    if (uint64_t{s.send_window} + h.length > UINT32_MAX) return ProtocolError("yamux: send window overflow");
    s.send_window += h.length;
    events_.push_back({EventType::kWritable, h.stream_id, 0});
  }
  if (h.type == FrameType::kData && h.length > 0) {
    if (s.remote_fin) return ProtocolError("yamux: data after FIN");
    s.recv_window -= h.length;
    if (!s.reset) {
      s.recv_size += f.data.size();
      // Tiny frames join the last buffer, so a peer sending one byte per
      // frame costs no more memory than the window it was granted.
      if (f.data.size() < kCoalesceBelow && !s.recv.empty() && s.recv.back().size() < kInitialWindow) {
        s.recv.back().insert(s.recv.back().end(), f.data.begin(), f.data.end());
      } else {
        s.recv.push_back(std::move(f.data));
      }
    }
    events_.push_back({EventType::kReadable, h.stream_id, 0});
  }
  if (h.flags & kFin) {
    s.remote_fin = true;
    events_.push_back({EventType::kReadable, h.stream_id, 0});
  }
  if (h.flags & kRst) {
    s.reset = true;
    s.recv.clear();
    s.recv_offset = 0;
    s.recv_size = 0;
    events_.push_back({EventType::kReset, h.stream_id, 0});
  }
  return Ok();
}

std::vector<Event> Session::TakeEvents() { return std::exchange(events_, {}); }
Bytes Session::TakeOutput() { return std::exchange(out_, {}); }

void Session::TakeOutputInto(Bytes& out) {
  out.clear();
  std::swap(out, out_);
}

Result<uint32_t> Session::Open() {
  if (failed_) return Error::Msg("yamux: session failed");
  if (remote_goaway_ || local_goaway_) return Error::Msg("yamux: session is going away");
  if (streams_.size() >= config_.max_streams) return Error::Msg("yamux: too many streams");
  if (next_id_ > UINT32_MAX - 2) return Error::Msg("yamux: stream ids exhausted");
  const uint32_t id = next_id_;
  next_id_ += 2;
  // The remote starts us with the standard 256 KiB window; ours is announced
  // as a delta over that standard window.
  Stream s;
  s.send_window = kInitialWindow;
  s.recv_window = config_.initial_window;
  s.window = config_.initial_window;
  s.epoch = config_.now();
  streams_.emplace(id, std::move(s));
  SendWindowUpdate(id, kSyn, config_.initial_window - kInitialWindow);
  return id;
}

Result<size_t> Session::Write(uint32_t id, ByteView data) {
  size_t total = 0;
  do {
    auto h = StartDataFrame(id, data.size());
    if (!h) return h.error();
    if (h->length == 0) break;
    AppendHeader(out_, *h);
    AppendBytes(out_, data.first(h->length));
    data = data.subspan(h->length);
    total += h->length;
  } while (!data.empty());
  return total;
}

Result<Header> Session::StartDataFrame(uint32_t id, size_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset) return Error::Msg("yamux: stream reset");
  Stream& s = it->second;
  if (s.local_fin) return Error::Msg("yamux: write after close");
  if (failed_) return Error::Msg("yamux: session failed");
  const auto len = static_cast<uint32_t>(std::min<size_t>({n, s.send_window, config_.max_send_frame}));
  s.send_window -= len;
  return Header{0, FrameType::kData, 0, id, len};
}

size_t Session::Read(uint32_t id, Bytes& out, size_t max) { return Consume(id, out, max, false); }
size_t Session::ReadChunk(uint32_t id, Bytes& out, size_t max) { return Consume(id, out, max, true); }

size_t Session::Consume(uint32_t id, Bytes& out, size_t max, bool whole_frame) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  Stream& s = it->second;
  size_t n = std::min(max, s.recv_size);
  if (n > 0 && out.empty() && s.recv_offset == 0 && (whole_frame ? s.recv.front().size() <= max : s.recv.front().size() == n)) {
    // The common bulk case: hand over one whole frame without copying.
    n = s.recv.front().size();
    out = std::move(s.recv.front());
    s.recv.pop_front();
  } else {
    out.reserve(out.size() + n);
    for (size_t left = n; left > 0;) {
      Bytes& front = s.recv.front();
      const size_t take = std::min(left, front.size() - s.recv_offset);
      AppendBytes(out, ByteView(front).subspan(s.recv_offset, take));
      s.recv_offset += take;
      left -= take;
      if (s.recv_offset == front.size()) {
        s.recv.pop_front();
        s.recv_offset = 0;
      }
    }
  }
  s.recv_size -= n;
  // Credit what the application consumed once it is half the window, as the
  // hashicorp session does, so updates stay rare on bulk transfers.
  if (!s.remote_fin && !s.reset && s.window - s.recv_size - s.recv_window >= s.window / 2) SendCredit(id, s);
  return n;
}

// Credit goes out each time half the window was consumed. A remote held back
// by the window sends that half in one round trip of our credit, so half a
// window consumed within two round trips means the window is below about
// four times the bandwidth-delay product (the rate just seen times the
// ping's round trip): then it doubles. As it doubles, consuming half of it
// takes longer at the same rate, and growth stops once the window covers
// the path with room to spare. A remote with little to send, or a reader
// slower than the path, consumes slowly and leaves the window as it is.
void Session::SendCredit(uint32_t id, Stream& s) {
  const TimePoint now = config_.now();
  if (rtt_.count() > 0 && now - s.epoch < 2 * rtt_ && s.window < config_.max_window) {
    const uint64_t budget = config_.max_growth - std::min(config_.max_growth, growth_);
    const auto grown =
        static_cast<uint32_t>(std::min<uint64_t>({uint64_t{s.window} * 2, config_.max_window, s.window + budget}));
    growth_ += grown - s.window;
    s.window = grown;
    largest_window_ = std::max(largest_window_, grown);
  }
  const uint32_t delta = s.window - static_cast<uint32_t>(s.recv_size) - s.recv_window;
  s.epoch = now;
  s.recv_window += delta;
  SendWindowUpdate(id, 0, delta);
}

void Session::Forget(std::map<uint32_t, Stream>::iterator it) {
  growth_ -= it->second.window - config_.initial_window;
  streams_.erase(it);
}

uint32_t Session::RecvWindowSize(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.window;
}

size_t Session::Readable(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.recv_size;
}

bool Session::RemoteClosed(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.remote_fin;
}

bool Session::IsReset(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() || it->second.reset;
}

uint32_t Session::SendWindow(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

void Session::CloseWrite(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.reset || it->second.local_fin) return;
  it->second.local_fin = true;
  SendWindowUpdate(id, kFin, 0);
}

void Session::Reset(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (!it->second.reset) SendWindowUpdate(id, kRst, 0);
  Forget(it);
}

void Session::Release(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  // Once our FIN is out the remote has everything we meant to send; a RST
  // now could overtake that data at the remote and destroy it. Only a stream
  // we still had open for writing is aborted.
  if (!s.reset && !s.local_fin) SendWindowUpdate(id, kRst, 0);
  Forget(it);
}

void Session::Ping(uint32_t value) {
  ping_at_ = config_.now();
  ping_value_ = value;
  ping_timed_ = true;
  AppendHeader(out_, Header{0, FrameType::kPing, kSyn, 0, value});
}

void Session::GoAway(GoAwayCode code) {
  if (local_goaway_) return;
  local_goaway_ = true;
  AppendHeader(out_, Header{0, FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code)});
}

}  // namespace kestrune::p2p::yamux
