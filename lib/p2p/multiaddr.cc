/*
 * Converts multiaddrs between text, wire bytes and a list of components, each a protocol code with
 * its binary value. Parse and FromBytes look every protocol up in one table, convert or check its
 * value and collect the components; ToBytes and ToString walk that list and use the same table for
 * prefixes and names. The remaining methods build an address from parts or take one apart, for
 * instance to find the TCP endpoint in front of a peer ID.
 */
#include "lib/p2p/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "lib/log/log.h"
#include "lib/p2p/multiformats.h"

namespace kestrune::p2p {
namespace {

// Bounds on what we accept from the wire or from text; real addresses are a
// few dozen bytes.
constexpr size_t kMaxComponents = 32;
// In bytes, and inclusive. It limits DNS names from text as well as the length-prefixed values
// read from binary.
constexpr size_t kMaxValueLength = 255;

struct ProtoInfo {
  MaProto proto;
  std::string_view name;
  int size;  // fixed value size in bytes, -1 for length-prefixed
};

// The size column decides whether the binary form carries a length prefix. A protocol added here
// also needs a case in ValueFromText, or its text form is refused, and in ValueToText unless its
// raw bytes are its text.
constexpr ProtoInfo kProtos[] = {
    {MaProto::kIp4, "ip4", 4},   {MaProto::kTcp, "tcp", 2},   {MaProto::kDns, "dns", -1},
    {MaProto::kDns4, "dns4", -1}, {MaProto::kDns6, "dns6", -1}, {MaProto::kIp6, "ip6", 16},
    {MaProto::kUdp, "udp", 2},   {MaProto::kP2p, "p2p", -1},
};

// The result points into the static table, so it stays valid; an unknown code gives nullptr.
const ProtoInfo* ByCode(uint64_t code) {
  for (const auto& p : kProtos)
    if (static_cast<uint64_t>(p.proto) == code) return &p;
  return nullptr;
}

const ProtoInfo* ByName(std::string_view name) {
  // Only the lookup key changes. The entry returned is the p2p one, so ToString later writes "p2p"
  // for an address parsed with the alias.
  if (name == "ipfs") name = "p2p";  // the old name of the same code
  for (const auto& p : kProtos)
    if (p.name == name) return &p;
  return nullptr;
}

// Checks a binary value of protocol `p`.
Status CheckValue(const ProtoInfo& p, ByteView v) {
  // For fixed sizes the length is the whole check, as any 4 bytes form an IPv4 address and any 2
  // bytes a port.
  if (p.size >= 0) {
    if (v.size() != static_cast<size_t>(p.size)) return Error::Msg(fmt::format("multiaddr: bad {} value size", p.name));
    return Ok();
  }
  // An empty value would print as two adjacent slashes, which Parse refuses, so it is refused here
  // too.
  if (v.empty() || v.size() > kMaxValueLength) return Error::Msg(fmt::format("multiaddr: bad {} value length", p.name));
  if (p.proto == MaProto::kP2p) {
    if (auto id = PeerId::FromBytes(v); !id) return id.error().Wrap("multiaddr");
    return Ok();
  }
  // DNS names: text without '/', which would not survive the text form.
  for (uint8_t c : v)
    if (c == '/' || c == 0) return Error::Msg("multiaddr: bad dns name");
  return Ok();
}

// Turns the text between two slashes into the binary value that ToBytes writes, without a length
// prefix.
Result<Bytes> ValueFromText(const ProtoInfo& p, std::string_view text) {
  switch (p.proto) {
    case MaProto::kIp4: {
      Bytes b(4);
      // inet_pton needs a terminated string, while text is a view that may continue with the rest
      // of the address.
      std::string s(text);
      if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return Error::Msg("multiaddr: bad ip4 address");
      return b;
    }
    case MaProto::kIp6: {
      Bytes b(16);
      std::string s(text);
      if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return Error::Msg("multiaddr: bad ip6 address");
      return b;
    }
    case MaProto::kTcp:
    case MaProto::kUdp: {
      unsigned port = 0;
      // Parsing into unsigned leaves room to see 65536 and refuse it. The ptr comparison refuses
      // trailing characters: "0x10" stops at the x after reading 0. A minus sign is not accepted
      // for an unsigned type.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || port > 65535) {
        return Error::Msg(fmt::format("multiaddr: bad {} port", p.name));
      }
      // Big-endian: port 4001 is 0x0fa1 and becomes 0f a1.
      return Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    }
    case MaProto::kP2p: {
      auto id = PeerId::Parse(text);
      if (!id) return id.error().Wrap("multiaddr");
      return id->Raw();
    }
    case MaProto::kDns:
    case MaProto::kDns4:
    case MaProto::kDns6: {
      // DNS names go through the same check as binary input, so both forms accept the same names.
      Bytes b(AsBytes(text).begin(), AsBytes(text).end());
      if (auto st = CheckValue(p, b); !st) return st.error();
      return b;
    }
  }
  return Error::Msg("multiaddr: unknown protocol");
}

std::string ValueToText(const MaComponent& c) {
  switch (c.proto) {
    case MaProto::kIp4:
    case MaProto::kIp6: {
      // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so IPv4 text too.
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(c.proto == MaProto::kIp4 ? AF_INET : AF_INET6, c.value.data(), buf, sizeof buf);
      return buf;
    }
    case MaProto::kTcp:
    // Bytes 01 bb give 1 * 256 + 187 = 443.
    case MaProto::kUdp: return std::to_string((unsigned{c.value[0]} << 8) | c.value[1]);
    case MaProto::kP2p: return Base58Encode(c.value);
    default: return std::string(AsText(c.value));
  }
}

}  // namespace

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text.front() != '/') return Error::Msg("multiaddr: must begin with /");
  // inet_pton reads a C string, so anything after a NUL inside an address value would be dropped
  // silently.
  if (text.find('\0') != std::string_view::npos) return Error::Msg("multiaddr: NUL in text");
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::vector<MaComponent> out;
  size_t pos = 1;
  // Input such as "///" has been trimmed to "/" by now. The loop would not run for it and an
  // address without components would be returned.
  if (text == "/") return Error::Msg("multiaddr: empty");
  while (pos < text.size()) {
    size_t slash = text.find('/', pos);
    std::string_view name = text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    const ProtoInfo* p = ByName(name);
    if (p == nullptr) return Error::Msg(fmt::format("multiaddr: unknown protocol {}", log::Quote(name)));
    if (slash == std::string_view::npos) return Error::Msg(fmt::format("multiaddr: missing value for {}", p->name));
    size_t end = text.find('/', slash + 1);
    std::string_view value = text.substr(slash + 1, end == std::string_view::npos ? std::string_view::npos : end - slash - 1);
    auto v = ValueFromText(*p, value);
    if (!v) return v.error();
    out.push_back({p->proto, std::move(*v)});
    // Tested after the push, so 32 components pass and the 33rd fails.
    if (out.size() > kMaxComponents) return Error::Msg("multiaddr: too many components");
    pos = end == std::string_view::npos ? text.size() : end + 1;
  }
  return Multiaddr(std::move(out));
}

Result<Multiaddr> Multiaddr::FromBytes(ByteView encoded) {
  if (encoded.empty()) return Error::Msg("multiaddr: empty");
  std::vector<MaComponent> out;
  ByteView rest = encoded;
  while (!rest.empty()) {
    auto code = ConsumeUvarint(rest);
    if (!code) return Error::Msg("multiaddr: bad protocol varint");
    const ProtoInfo* p = ByCode(*code);
    if (p == nullptr) return Error::Msg(fmt::format("multiaddr: unknown protocol code {}", *code));
    size_t n;
    if (p->size >= 0) {
      n = static_cast<size_t>(p->size);
    } else {
      auto len = ConsumeUvarint(rest);
      if (!len) return Error::Msg("multiaddr: bad length varint");
      // Compared as a 64-bit number before the cast, so a huge length cannot be narrowed into a
      // small one.
      if (*len > rest.size()) return Error::Msg("multiaddr: truncated value");
      n = static_cast<size_t>(*len);
    }
    // This is the bound for fixed-size values, such as an ip4 code followed by three bytes;
    // first(n) requires it.
    if (n > rest.size()) return Error::Msg("multiaddr: truncated value");
    ByteView v = rest.first(n);
    if (auto st = CheckValue(*p, v); !st) return st.error();
    out.push_back({p->proto, Bytes(v.begin(), v.end())});
    if (out.size() > kMaxComponents) return Error::Msg("multiaddr: too many components");
    rest = rest.subspan(n);
  }
  return Multiaddr(std::move(out));
}

// Nothing is checked here. The caller must pass protocols listed in kProtos with values of the
// right size, because ToBytes, ToString and Tcp look up and index them directly.
Multiaddr Multiaddr::FromComponents(std::vector<MaComponent> components) { return Multiaddr(std::move(components)); }

Result<Multiaddr> Multiaddr::FromTcp(std::string_view ip, uint16_t port) {
  // A colon occurs in every IPv6 literal and in no IPv4 one. A DNS name without a colon is tried
  // as ip4 and fails.
  const bool v6 = ip.find(':') != std::string_view::npos;
  auto v = ValueFromText(*ByName(v6 ? "ip6" : "ip4"), ip);
  if (!v) return v.error();
  return Multiaddr({{v6 ? MaProto::kIp6 : MaProto::kIp4, std::move(*v)},
                    {MaProto::kTcp, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}}});
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : components_) {
    AppendUvarint(out, static_cast<uint64_t>(c.proto));
    // Only variable-size values get a length, mirroring the branch in FromBytes.
    if (ByCode(static_cast<uint64_t>(c.proto))->size < 0) AppendUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += ByCode(static_cast<uint64_t>(c.proto))->name;
    out += '/';
    out += ValueToText(c);
  }
  return out;
}

std::pair<Multiaddr, std::optional<PeerId>> Multiaddr::SplitP2p() const {
  // Only the last component counts; a p2p component earlier in the address stays in the transport
  // part.
  if (components_.empty() || components_.back().proto != MaProto::kP2p) return {*this, std::nullopt};
  std::vector<MaComponent> head(components_.begin(), components_.end() - 1);
  auto id = PeerId::FromBytes(components_.back().value);
  return {Multiaddr(std::move(head)), id ? std::optional<PeerId>(*id) : std::nullopt};
}

Multiaddr Multiaddr::WithP2p(const PeerId& id) const {
  // Works on a copy and appends without looking for a peer ID already present.
  auto c = components_;
  c.push_back({MaProto::kP2p, id.Raw()});
  return Multiaddr(std::move(c));
}

std::optional<TcpTarget> Multiaddr::Tcp() const {
  auto [base, id] = SplitP2p();
  const auto& c = base.components_;
  // After the optional peer ID is removed, exactly host and port must remain. The size test comes
  // first so that c[1] exists.
  if (c.size() != 2 || c[1].proto != MaProto::kTcp) return std::nullopt;
  TcpTarget t;
  t.port = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  switch (c[0].proto) {
    case MaProto::kIp4: t.family = 4; break;
    case MaProto::kIp6: t.family = 6; break;
    // The family stays 0, leaving the choice between IPv4 and IPv6 open.
    case MaProto::kDns: t.is_dns = true; break;
    case MaProto::kDns4: t.is_dns = true; t.family = 4; break;
    case MaProto::kDns6: t.is_dns = true; t.family = 6; break;
    default: return std::nullopt;
  }
  t.host = ValueToText(c[0]);
  return t;
}

}  // namespace kestrune::p2p
