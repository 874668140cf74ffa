// The directory operations: register_user, lookup_user, lookup_by_pubkey.
#include <algorithm>
#include <chrono>
#include <string>

#include "internal/identity/record.h"
#include "internal/identity/registry.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/records.h"
#include "internal/wsapi/dispatch.h"
#include "internal/wsapi/handler.h"
#include "lib/log/log.h"

namespace kestrune::wsapi {
namespace {

using namespace std::chrono_literals;
using protocol::LookupResult;
using protocol::UserRecord;

// ^[a-z0-9_]{3,20}$
bool ValidUsername(std::string_view name) {
  // The length and the characters are checked byte by byte, so capitals and all bytes of non-ASCII
  // UTF-8 characters fail. For example "ab" is too short, "ab_" passes and "Abc" is refused.
  if (name.size() < 3 || name.size() > 20) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Claims or refreshes a username for the session's key. The checks on the record itself run first,
// then the directory lookup, the local space check and the publication; the session changes only
// once all of them have succeeded.
asio::awaitable<void> RegisterUser(Session& s, std::string_view payload) {
  auto record = protocol::DecodePayload<UserRecord>(payload);
  if (!record) {
    log::Printf("register: invalid_payload from {}: {}", Short(s.Key()), record.error().Text());
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  if (!ValidUsername(record->username)) {
    log::Printf("register: invalid_username {} from {}", log::Quote(record->username), Short(s.Key()));
    co_await s.WriteError("invalid_username");
    co_return;
  }
  // Checked before the key comparison, so a record that fails both is answered with
  // invalid_signature.
  if (Status st = identity::VerifyRecord(*record); !st) {
    log::Printf("register: invalid_signature user={} pubKey={} err={}", log::Quote(record->username), Short(s.Key()),
                st.error().Text());
    co_await s.WriteError("invalid_signature");
    co_return;
  }
  // A session registers its own key only.
  if (record->pubkey != s.Key()) {
    log::Printf("register: pubkey_mismatch user={} pubKey={}", log::Quote(record->username), Short(s.Key()));
    co_await s.WriteError("pubkey_mismatch");
    co_return;
  }
  identity::Registry* registry = s.Config().registry;
  if (registry == nullptr) {
    co_await s.WriteError("dht_unavailable");
    co_return;
  }
  // One 10-second limit for the rest: the lookup and the publication.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Any lookup error (not found, corrupt, out of time) counts as no record.
  std::string name = record->username;
  // The lookup gets its own copy of the name, since the record must stay whole for publishing.
  auto existing = co_await registry->Lookup(std::move(name), 10s);
  if (existing) {
    // A name belongs to the key already on record; another key can't take it over, whatever its
    // timestamp.
    if (existing->pubkey != record->pubkey) {
      co_await s.WriteError("taken");
      co_return;
    }
    // Renewing one's own name needs a strictly newer timestamp: with 100 on record, 99 and 100 are
    // refused and 101 goes on. Sending the same record again after a success therefore gets
    // stale_timestamp if the lookup finds it.
    if (existing->ts >= record->ts) {
      co_await s.WriteError("stale_timestamp");
      co_return;
    }
  }
  // A name this node could not keep is not published at all.
  if (Status room = registry->Room(*record); !room) {
    log::Printf("register: storage_full user={} pubKey={}", log::Quote(record->username), Short(s.Key()));
    co_await s.WriteError("storage_full");
    co_return;
  }
  // Gives the publication what the lookup left over: after 4 seconds about 6 remain. If the limit
  // has already passed, the difference would be negative, so it is held at zero.
  const auto left = std::max<p2p::Duration>(deadline - std::chrono::steady_clock::now(), p2p::Duration::zero());
  Status published = co_await registry->Publish(*record, left);
  if (!published) {
    log::Printf("register: dht_unavailable user={} err={}", log::Quote(record->username), published.error().Text());
    co_await s.WriteError("dht_unavailable");
    co_return;
  }
  // Done only after publishing succeeded, so a failed registration leaves the session without the
  // new name and the registry without a connected mark for it.
  s.SetUsername(record->username);
  registry->MarkConnected(record->username);
  log::Printf("register: ok user={} pubKey={}", log::Quote(record->username), Short(s.Key()));
  std::string ack = protocol::EncodeFrame("ack");
  co_await s.Reply(std::move(ack));
}

// Looks up a directory record by username. The name is checked by the same rule as at
// registration, so names that could not be registered here never reach the directory.
asio::awaitable<void> LookupUser(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<protocol::LookupRequest>(payload);
  if (!req) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  if (!ValidUsername(req->username)) {
    co_await s.WriteError("invalid_username");
    co_return;
  }
  LookupResult result;
  if (identity::Registry* registry = s.Config().registry) {
    auto found = co_await registry->Lookup(std::move(req->username), 10s);
    // Only a corrupt record is reported as an error. Not found, a timeout or a node without a
    // registry all leave `result` at its defaults and give a normal lookup_result reply.
    if (!found && found.error() == identity::kErrCorruptRecord) {
      co_await s.WriteError("corrupt_record");
      co_return;
    }
    if (found) {
      result.found = true;
      result.record = std::move(*found);
    }
  }
  std::string frame = protocol::EncodeFrame("lookup_result", result);
  co_await s.Reply(std::move(frame));
}

// Looks up a directory record by public key, with a 5-second limit.
asio::awaitable<void> LookupByPubKey(Session& s, std::string_view payload) {
  auto req = protocol::DecodePayload<protocol::LookupByPubKeyRequest>(payload);
  // The decode test must come first, since `req` can't be dereferenced when decoding failed.
  if (!req || req->pub_key.empty()) {
    co_await s.WriteError("invalid_payload");
    co_return;
  }
  LookupResult result;
  if (identity::Registry* registry = s.Config().registry) {
    auto found = co_await registry->LookupByPubKey(std::move(req->pub_key), 5s);
    // Unlike LookupUser, this treats a corrupt record like any other failed lookup, and the client
    // simply sees that nothing was found.
    if (found) {
      result.found = true;
      result.record = std::move(*found);
    }
  }
  std::string frame = protocol::EncodeFrame("lookup_by_pubkey_result", result);
  co_await s.Reply(std::move(frame));
}

constexpr DispatchRow kRows[] = {
    {"lookup_by_pubkey", &LookupByPubKey},
    {"lookup_user", &LookupUser},
    {"register_user", &RegisterUser},
};

}  // namespace

std::span<const DispatchRow> RegistryOperations() { return kRows; }

}  // namespace kestrune::wsapi
