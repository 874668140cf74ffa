/*
 * Turns pubsub RPC structs into protobuf bytes and back, and cuts a byte stream into the frames
 * that carry them. Encoding builds each nested message in its own buffer, then appends it to the
 * parent as a length-delimited field. Decoding runs one shared field walker per nesting level:
 * known fields must have the expected wire type, unknown numbers are skipped, and a failure at any
 * level fails the whole RPC. For a stream, bytes go in through Feed and Next is called until it
 * stops returning frames; Rpc::Decode takes one such body.
 */
#include "lib/pubsub/rpc.h"

#include "lib/p2p/keys.h"
#include "lib/p2p/multiformats.h"
#include "lib/p2p/protobuf.h"

namespace kestrune::pubsub {
namespace {

using p2p::AppendBytesField;
using p2p::AppendVarintField;
using p2p::ProtoField;
using p2p::ProtoReader;

void AppendString(Bytes& out, uint32_t field, const std::string& s) { AppendBytesField(out, field, AsBytes(s)); }

Bytes ToBytes(ByteView v) { return Bytes(v.begin(), v.end()); }
std::string ToString(ByteView v) { return std::string(AsText(v)); }

Error Malformed(const char* what) { return Error::Msg(std::string("pubsub: malformed ") + what); }

// Walks the fields of `in`, handing each to `on` (which returns false to
// refuse a field as malformed).
template <class F>
Status Walk(ByteView in, const char* what, F&& on) {
  ProtoReader rd(in);
  ProtoField f;
  while (rd.Next(f)) {
    if (!on(f)) return Malformed(what);
  }
  // Next returns false both at a clean end and on broken input, and this check separates the two.
  // Without it a truncated field would pass as a shorter, valid message.
  if (rd.Failed()) return Malformed(what);
  return Ok();
}

Bytes EncodeSubOpts(const SubOpts& s) {
  Bytes out;
  // Written even when false: an unsubscribe goes out as 08 00 rather than as a missing field.
  AppendVarintField(out, 1, s.subscribe ? 1 : 0);
  AppendString(out, 2, s.topic);
  return out;
}

Bytes EncodeControl(const Control& c) {
  Bytes out;
  for (const auto& h : c.ihave) {
    Bytes b;
    AppendString(b, 1, h.topic);
    for (const auto& id : h.ids) AppendBytesField(b, 2, id);
    AppendBytesField(out, 1, b);
  }
  for (const auto& w : c.iwant) {
    Bytes b;
    for (const auto& id : w.ids) AppendBytesField(b, 1, id);
    AppendBytesField(out, 2, b);
  }
  for (const auto& g : c.graft) {
    Bytes b;
    AppendString(b, 1, g.topic);
    AppendBytesField(out, 3, b);
  }
  for (const auto& p : c.prune) {
    Bytes b;
    AppendString(b, 1, p.topic);
    for (const auto& id : p.peers) {
      // Each id gets its own PeerInfo wrapper, so id 01 becomes 0a 01 01 and then 12 03 0a 01 01
      // in the prune.
      Bytes pi;
      AppendBytesField(pi, 1, id);
      AppendBytesField(b, 2, pi);
    }
    if (p.backoff_seconds) AppendVarintField(b, 3, *p.backoff_seconds);
    AppendBytesField(out, 4, b);
  }
  return out;
}

// An absent flag decodes as false and an absent topic as empty; if a field repeats, the last one
// wins.
Result<SubOpts> DecodeSubOpts(ByteView in) {
  SubOpts s;
  auto st = Walk(in, "subscription", [&](const ProtoField& f) {
    if (f.number == 1) {
      if (f.wire != 0) return false;
      s.subscribe = f.varint != 0;
    } else if (f.number == 2) {
      if (f.wire != 2) return false;
      s.topic = ToString(f.bytes);
    }
    return true;
  });
  if (!st) return st.error();
  return s;
}

Result<Control> DecodeControl(ByteView in) {
  Control c;
  auto st = Walk(in, "control", [&](const ProtoField& f) {
    // Tested before the wire type, so an unknown field is skipped whatever type it has.
    if (f.number < 1 || f.number > 4) return true;  // IDONTWANT and newer: not ours
    if (f.wire != 2) return false;
    switch (f.number) {
      case 1: {
        IHave h;
        auto s = Walk(f.bytes, "ihave", [&](const ProtoField& g) {
          if (g.number == 1 || g.number == 2) {
            if (g.wire != 2) return false;
            if (g.number == 1) h.topic = ToString(g.bytes);
            else h.ids.push_back(ToBytes(g.bytes));
          }
          return true;
        });
        // The inner error is dropped here; the caller sees only "malformed control".
        if (!s) return false;
        c.ihave.push_back(std::move(h));
        break;
      }
      case 2: {
        IWant w;
        auto s = Walk(f.bytes, "iwant", [&](const ProtoField& g) {
          if (g.number == 1) {
            if (g.wire != 2) return false;
            w.ids.push_back(ToBytes(g.bytes));
          }
          return true;
        });
        if (!s) return false;
        c.iwant.push_back(std::move(w));
        break;
      }
      case 3: {
        Graft gr;
        auto s = Walk(f.bytes, "graft", [&](const ProtoField& g) {
          if (g.number == 1) {
            if (g.wire != 2) return false;
            gr.topic = ToString(g.bytes);
          }
          return true;
        });
        if (!s) return false;
        c.graft.push_back(std::move(gr));
        break;
      }
      case 4: {
        Prune p;
        auto s = Walk(f.bytes, "prune", [&](const ProtoField& g) {
          if (g.number == 1) {
            if (g.wire != 2) return false;
            p.topic = ToString(g.bytes);
          } else if (g.number == 2) {
            if (g.wire != 2) return false;
            // Stays empty if the PeerInfo has no field 1, and is still added to peers. Field 2 is
            // skipped, so re-encoding leaves it out.
            Bytes id;
            auto pi = Walk(g.bytes, "peer info", [&](const ProtoField& h) {
              if (h.number == 1) {
                if (h.wire != 2) return false;
                id = ToBytes(h.bytes);
              }
              return true;
            });
            if (!pi) return false;
            p.peers.push_back(std::move(id));
          } else if (g.number == 3) {
            if (g.wire != 0) return false;
            p.backoff_seconds = g.varint;
          }
          return true;
        });
        if (!s) return false;
        c.prune.push_back(std::move(p));
        break;
      }
    }
    return true;
  });
  if (!st) return st.error();
  return c;
}

}  // namespace

// Tests presence rather than emptiness, so empty data is written as 12 00 while absent data writes
// nothing. SigningInput depends on this and on the fixed field order: changing either changes the
// signed bytes.
Bytes WireMessage::Encode(bool with_auth) const {
  Bytes out;
  if (from) AppendBytesField(out, 1, *from);
  if (data) AppendBytesField(out, 2, *data);
  if (seqno) AppendBytesField(out, 3, *seqno);
  if (topic) AppendString(out, 4, *topic);
  if (with_auth) {
    if (signature) AppendBytesField(out, 5, *signature);
    if (key) AppendBytesField(out, 6, *key);
  }
  return out;
}

Result<WireMessage> WireMessage::Decode(ByteView in) {
  WireMessage m;
  auto st = Walk(in, "message", [&](const ProtoField& f) {
    if (f.number < 1 || f.number > 6) return true;
    if (f.wire != 2) return false;
    switch (f.number) {
      case 1: m.from = ToBytes(f.bytes); break;
      case 2: m.data = ToBytes(f.bytes); break;
      case 3: m.seqno = ToBytes(f.bytes); break;
      case 4:
        // A second topic (the old repeated form) has no single meaning here.
        if (m.topic) return false;
        m.topic = ToString(f.bytes);
        break;
      case 5: m.signature = ToBytes(f.bytes); break;
      case 6: m.key = ToBytes(f.bytes); break;
    }
    return true;
  });
  if (!st) return st.error();
  return m;
}

Bytes Rpc::Encode() const {
  Bytes out;
  for (const auto& s : subscriptions) AppendBytesField(out, 1, EncodeSubOpts(s));
  for (const auto& m : publish) AppendBytesField(out, 2, m.Encode());
  if (control) AppendBytesField(out, 3, EncodeControl(*control));
  return out;
}

Result<Rpc> Rpc::Decode(ByteView in) {
  Rpc r;
  // The callback can only return false, so the nested decoder's error is kept here and preferred
  // at the end: two topics in one message report "malformed message", not "malformed rpc".
  std::optional<Error> nested;
  auto st = Walk(in, "rpc", [&](const ProtoField& f) {
    if (f.number < 1 || f.number > 3) return true;
    if (f.wire != 2) return false;
    if (f.number == 1) {
      auto s = DecodeSubOpts(f.bytes);
      if (!s) {
        nested = s.error();
        return false;
      }
      r.subscriptions.push_back(std::move(*s));
    } else if (f.number == 2) {
      auto m = WireMessage::Decode(f.bytes);
      if (!m) {
        nested = m.error();
        return false;
      }
      r.publish.push_back(std::move(*m));
    } else {
      auto c = DecodeControl(f.bytes);
      if (!c) {
        nested = c.error();
        return false;
      }
      // Repeated embedded messages merge; ours is sent once.
      if (!r.control) {
        r.control = std::move(*c);
      } else {
        auto& d = *r.control;
        for (auto& x : c->ihave) d.ihave.push_back(std::move(x));
        for (auto& x : c->iwant) d.iwant.push_back(std::move(x));
        for (auto& x : c->graft) d.graft.push_back(std::move(x));
        for (auto& x : c->prune) d.prune.push_back(std::move(x));
      }
    }
    return true;
  });
  if (!st) return nested ? *nested : st.error();
  return r;
}

Bytes EncodeFramed(const Rpc& rpc) {
  const Bytes body = rpc.Encode();
  Bytes out;
  p2p::AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void FrameReader::Feed(ByteView bytes) {
  // Drop what was consumed before growing, so the buffer holds at most one
  // partial frame plus the new bytes.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    // Runs only once about half the buffer is consumed, so the bytes shifted down stay in
    // proportion to those dropped. With 10 bytes buffered, pos_ 5 shifts 5 bytes, while pos_ 3
    // shifts nothing and the new bytes are just appended.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Consumes input only when it returns kFrame. After kNeedMore the same prefix is read again once
// Feed adds bytes; after a bad or oversized length pos_ stays put, so later calls meet the same
// prefix and fail the same way.
FrameReader::State FrameReader::Next(Bytes& out) {
  const ByteView rest(buf_.data() + pos_, buf_.size() - pos_);
  auto len = p2p::ReadUvarint(rest);
  if (len.status == p2p::VarintStatus::kNeedMore) return State::kNeedMore;
  if (len.status == p2p::VarintStatus::kInvalid) return State::kBadLength;
  // Compared before the body arrives: with a limit of 6, the single byte 07 is enough to refuse.
  if (len.value > max_) return State::kTooLarge;
  // The prefix was read from rest, so this subtraction can't go below zero, whereas adding
  // len.size to len.value could wrap.
  if (rest.size() - len.size < len.value) return State::kNeedMore;
  const auto* begin = rest.data() + len.size;
  out.assign(begin, begin + len.value);
  pos_ += len.size + len.value;
  return State::kFrame;
}

}  // namespace kestrune::pubsub
