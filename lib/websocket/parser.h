#pragma once

// The push parser of incoming WebSocket frames (RFC 6455 section 5). The
// reader keeps the bytes it received in a buffer of its own and asks for the
// next event; a frame that is not complete yet is an ordinary answer
// (kNeedMore, with the frame's size once its header is in), so bytes may
// arrive split anywhere. Single-frame messages are unmasked in place and
// handed out as a view of the reader's buffer; fragmented messages are
// gathered in the parser. No extension is ever negotiated, so every RSV bit
// is an error. Text messages are not checked for UTF-8 here: the gateway
// reads text and binary alike with lenient JSON rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/websocket/frame.h"

namespace kestrune::websocket {

// Which side reads: clients mask every frame they send (section 5.3), servers
// never do; a frame masked the other way is a protocol error.
enum class Role : uint8_t { kServer, kClient };

struct Event {
  enum class Kind : uint8_t { kNeedMore, kMessage, kPing, kPong, kClose, kFail };
  Kind kind = Kind::kNeedMore;
  // kMessage: the whole message; kPing, kPong: the payload; kClose: the reason.
  std::string_view data;
  // kClose: the peer's code (kCloseNoStatus when it sent none); kFail: the
  // code to close the connection with.
  uint16_t code = 0;
  // kMessage: sent as text (opcode 1) rather than binary.
  bool text = false;
  // kNeedMore: the size of the incomplete frame in front, header included,
  // once its header is complete; 0 while the header itself is incomplete.
  uint64_t frame_size = 0;
};

class Parser {
 public:
  Parser(Role reader, uint64_t max_message) : reader_(reader), max_message_(max_message) {}

  // Messages larger than this fail with kCloseTooBig, found on the header of
  // the frame that would pass it.
  void SetMaxMessage(uint64_t max_message) { max_message_ = max_message; }

  // The next event in data[pos, size). A complete frame is consumed (`pos`
  // moves past it) and its payload unmasked in place; an incomplete one
  // leaves `pos` where it starts. Views point into `data` or into the parser
  // and stay valid until the next call. After kClose or kFail the stream is
  // over and the reader must stop.
  Event Next(uint8_t* data, size_t size, size_t& pos);

  // True while a fragmented message has started and not ended.
  bool InMessage() const { return in_message_; }
  // Gives back the memory of the last fragmented message (when none is
  // being gathered).
  void ReleaseMemory();

 private:
  Event Fail(uint16_t code);

  Role reader_;
  uint64_t max_message_;
  bool in_message_ = false;
  bool message_text_ = false;
  bool gathered_ = false;  // the last kMessage came from fragments_
  bool done_ = false;
  std::string fragments_;
};

// Unmasks (or masks) `size` bytes in place with the 4-byte key, the first
// byte taking key[0] (section 5.3).
void ApplyMask(uint8_t* data, size_t size, const uint8_t key[4]);

}  // namespace kestrune::websocket
