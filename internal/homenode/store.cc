/*
 * Keeps envelopes in one ordered bucket and finds a recipient's entries by scanning a key prefix.
 * The changes of a put or a removal are function objects built before the transaction starts:
 * blocking calls lend them to the group commit, coroutine versions move them into it. Removals
 * report senders through pointers held by those objects, so the targets must outlive the commit.
 * Purging and counting by recipient walk the whole bucket instead, because keys are grouped by
 * recipient before time.
 */
#include "internal/homenode/store.h"

#include <fmt/format.h>

#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "lib/kv/async.h"

namespace kestrune::homenode {
namespace {

// substr clamps its length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// A request to "bob" with ts 5 and id "x" gets "bob/R/00000000000000000005-x". A signed 64-bit
// time needs at most 20 characters, sign included, so the id starts at a fixed offset after the
// recipient, which RemoveOne relies on.
std::string EnvelopeKey(const protocol::Envelope& envelope, bool is_request) {
  // {:020} pads after the sign, so negatives are "-" plus 19 digits.
  return fmt::format("{}/{}/{:020}-{}", envelope.to, is_request ? "R" : "C", envelope.ts, envelope.id);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const kv::Options& options) {
  auto db = kv::OpenWithBuckets(path, "open db", {kBucket}, options);
  if (!db) return db.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Store>(new Store(std::move(*db)));
}

namespace {

// The changes of one Put, made by value so that a queued call owns them.
class PutEntry {
 public:
  // Key and value are encoded here, so the envelope is not needed once the object exists. The
  // request prefix stays empty for contact envelopes, which are not capped.
  PutEntry(const protocol::Envelope& envelope, bool is_request)
      : key_(EnvelopeKey(envelope, is_request)),
        value_(json::Encode(envelope)),
        request_prefix_(is_request ? envelope.to + "/R/" : std::string()),
        is_request_(is_request) {}

  const std::string& Key() const { return key_; }
  // The bytes the entry adds.
  uint64_t Size() const { return key_.size() + value_.size(); }

  Status operator()(kv::Txn& txn) const {
    if (is_request_) {
      std::vector<std::string> keys;
      auto cur = txn.OpenCursor(kBucket);
      if (!cur) return cur.error();
      for (auto e = cur->Seek(request_prefix_); e && HasPrefix(e->key, request_prefix_); e = cur->Next()) {
        // The key is copied because the entry just gives a view into the transaction's data, which
        // the deletes below change.
        keys.emplace_back(e->key);
      }
      // The test also keeps the unsigned subtraction from wrapping. With 100 requests stored, drop
      // is 100 - 99 = 1; with 103 it is 4. Keys were collected in time order, so the oldest go
      // first, and the new entry then fills the last place.
      if (keys.size() >= kMaxRequests) {
        const size_t drop = keys.size() - (kMaxRequests - 1);
        for (size_t i = 0; i < drop; ++i) {
          if (auto st = txn.Delete(kBucket, keys[i]); !st) return st;
        }
      }
    }
    return txn.Put(kBucket, key_, value_);
  }

 private:
  std::string key_;
  std::string value_;
  std::string request_prefix_;
  bool is_request_;
};

// Deletes the first entry under `prefix` (a recipient's, "/" included)
// whose id is `id` and names its sender in `*sender`.
Status RemoveOne(kv::Txn& txn, std::string_view prefix, std::string_view id, std::optional<std::string>* sender) {
  // After the prefix: class, "/", 20 characters of time, "-", then the id.
  const size_t id_offset = prefix.size() + 2 + 20 + 1;
  // Cleared first, so that an earlier result does not survive when nothing matches.
  sender->reset();
  auto cur = txn.OpenCursor(kBucket);
  if (!cur) return cur.error();
  // For the prefix "bob/" the id starts at 4 + 2 + 20 + 1 = 27. Contact envelopes sort before
  // requests, so when both classes hold the id, the contact one goes and the request stays.
  for (auto e = cur->Seek(prefix); e && HasPrefix(e->key, prefix); e = cur->Next()) {
    // The key ends with the id the envelope was stored under: only those
    // entries are worth decoding.
    if (e->key.size() < id_offset || e->key.substr(id_offset) != id) continue;
    // An entry that does not decode, or whose value names another id than its key, is left in
    // place and the scan goes on.
    auto env = json::Decode<protocol::Envelope>(e->value);
    if (!env || env->id != id) continue;
    *sender = std::move(env->from);
    // The sender is already set if this delete fails, so callers must look at the status before
    // using it.
    return cur->Delete();
  }
  return Ok();
}

// The changes of one Remove.
class RemoveEntry {
 public:
  // The "/" ends the name, so a removal for "bob" does not reach the entries of "bobby". The
  // sender pointer is borrowed and must stay valid until the transaction is over.
  RemoveEntry(std::string_view recipient, std::string id, std::optional<std::string>* sender)
      : prefix_(std::string(recipient) + "/"), id_(std::move(id)), sender_(sender) {}

  Status operator()(kv::Txn& txn) const { return RemoveOne(txn, prefix_, id_, sender_); }

 private:
  std::string prefix_;
  std::string id_;
  std::optional<std::string>* sender_;
};

// The changes of one RemoveAll: each id in turn, in one transaction.
class RemoveEntries {
 public:
  RemoveEntries(std::string_view recipient, std::vector<std::string> ids,
                std::vector<std::optional<std::string>>* senders)
      : prefix_(std::string(recipient) + "/"), ids_(std::move(ids)), senders_(senders) {}

  Status operator()(kv::Txn& txn) const {
    // One slot per id, so results line up with the ids by index, and ids without a match keep an
    // empty slot.
    senders_->assign(ids_.size(), std::nullopt);
    for (size_t i = 0; i < ids_.size(); ++i) {
      // Each search sees the deletes before it. An id listed twice therefore removes the next
      // entry with that id, or gets nothing the second time.
      if (auto st = RemoveOne(txn, prefix_, ids_[i], &(*senders_)[i]); !st) return st;
    }
    return Ok();
  }

 private:
  std::string prefix_;
  std::vector<std::string> ids_;
  std::vector<std::optional<std::string>>* senders_;
};

}  // namespace

Status Store::Put(const protocol::Envelope& envelope, bool is_request) {
  const PutEntry entry(envelope, is_request);
  if (entry.Key().size() > kMaxKeySize) return kErrKeyTooLong;
  // The room check counts the whole new entry and takes nothing off for requests about to be
  // evicted or an entry about to be replaced.
  if (Status room = db_->Room(entry.Size()); !room) return room;
  // Grouped: concurrent senders share one durable commit, each Put still
  // atomic on its own.
  return db_->UpdateGrouped(std::cref(entry));
}

Status Store::PutAcknowledged(const protocol::Envelope& envelope, bool is_request) {
  const PutEntry entry(envelope, is_request);
  // The key limit still applies here, and an overlong key is refused before any transaction is
  // queued.
  if (entry.Key().size() > kMaxKeySize) return kErrKeyTooLong;
  return db_->UpdateGrouped(std::cref(entry));
}

// An awaitable does not start until it is awaited, so the envelope behind the reference must live
// until then.
boost::asio::awaitable<Status> Store::PutAsync(const protocol::Envelope& envelope, bool is_request) {
  PutEntry entry(envelope, is_request);
  if (entry.Key().size() > kMaxKeySize) co_return kErrKeyTooLong;
  if (Status room = db_->Room(entry.Size()); !room) co_return room;
  Status st = co_await kv::AsyncUpdateGrouped(*db_, std::move(entry), boost::asio::use_awaitable);
  co_return st;
}

Result<std::vector<protocol::Envelope>> Store::List(std::string_view recipient) {
  const std::string prefix = std::string(recipient) + "/";
  std::vector<protocol::Envelope> out;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    // Starting from empty keeps the result right even if the callback is run more than once.
    out.clear();
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    for (auto e = cur->Seek(prefix); e && HasPrefix(e->key, prefix); e = cur->Next()) {
      if (auto env = json::Decode<protocol::Envelope>(e->value)) out.push_back(std::move(*env));
    }
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Result<bool> Store::HasAny(std::string_view recipient) {
  const std::string prefix = std::string(recipient) + "/";
  bool any = false;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    auto e = cur->Seek(prefix);
    // Seek lands on the first key at or after the prefix, which may belong to another recipient,
    // hence the prefix test. Values are not decoded, so this can be true while List returns
    // nothing.
    any = e && HasPrefix(e->key, prefix);
    return Ok();
  });
  if (!st) return st.error();
  return any;
}

Status Store::Delete(std::string_view recipient, std::string_view id) {
  auto removed = Remove(recipient, id);
  if (!removed) return removed.error();
  return Ok();
}

Result<std::optional<std::string>> Store::Remove(std::string_view recipient, std::string_view id) {
  std::optional<std::string> sender;
  const RemoveEntry entry(recipient, std::string(id), &sender);
  auto st = db_->UpdateGrouped(std::cref(entry));
  if (!st) return st.error();
  return sender;
}

// The strings are taken by value so that the coroutine frame owns them, however late it is started
// or resumed.
boost::asio::awaitable<Result<std::optional<std::string>>> Store::RemoveAsync(std::string recipient, std::string id) {
  // The sender is written here, in this frame, which waits for the call.
  std::optional<std::string> sender;
  RemoveEntry entry(recipient, std::move(id), &sender);
  Status st = co_await kv::AsyncUpdateGrouped(*db_, std::move(entry), boost::asio::use_awaitable);
  if (!st) co_return st.error();
  co_return sender;
}

boost::asio::awaitable<Result<std::vector<std::optional<std::string>>>> Store::RemoveAllAsync(
    std::string recipient, std::vector<std::string> ids) {
  std::vector<std::optional<std::string>> senders;
  RemoveEntries entries(recipient, std::move(ids), &senders);
  Status st = co_await kv::AsyncUpdateGrouped(*db_, std::move(entries), boost::asio::use_awaitable);
  if (!st) co_return st.error();
  co_return senders;
}

Result<Store::Page> Store::ListPage(std::string_view recipient, std::string_view after_key, size_t max_bytes) {
  const std::string prefix = std::string(recipient) + "/";
  Page page;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    page = Page{};
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    // Seek finds the first key not below after_key. If that entry was deleted between two pages,
    // the scan goes on with its successor; if it is still there, the next line steps over it.
    auto e = cur->Seek(after_key.empty() ? std::string_view(prefix) : after_key);
    if (e && !after_key.empty() && e->key == after_key) e = cur->Next();
    size_t bytes = 0;
    std::string_view last;
    for (; e && HasPrefix(e->key, prefix); e = cur->Next()) {
      // An empty last means no entry was taken yet, so an oversized first value still passes. With
      // max_bytes 100 and values of 60, 30 and 20 bytes, the page stops after the second (90), as
      // 110 would exceed the limit.
      if (!last.empty() && bytes + e->value.size() > max_bytes) {
        page.next_key = std::string(last);
        return Ok();
      }
      // Undecodable values also count and move last forward. A page can thus have no envelopes and
      // still a next_key, so callers should go on until next_key is empty.
      bytes += e->value.size();
      last = e->key;
      if (auto env = json::Decode<protocol::Envelope>(e->value)) page.envelopes.push_back(std::move(*env));
    }
    return Ok();
  });
  if (!st) return st.error();
  return page;
}

Status Store::PurgeExpired(int64_t cutoff) {
  return db_->Update([&](kv::Txn& txn) -> Status {
    std::vector<std::string> due;
    {
      // The inner block ends the cursor's life before the deletes begin, and the due keys are
      // copied so that they outlast it.
      auto cur = txn.OpenCursor(kBucket);
      if (!cur) return cur.error();
      for (auto e = cur->First(); e; e = cur->Next()) {
        auto env = json::Decode<protocol::Envelope>(e->value);
        // The comparison is strict: with cutoff 100, ts 99 goes and ts 100 stays. The time comes
        // from the decoded value, not from the key.
        if (env && env->ts < cutoff) due.emplace_back(e->key);
      }
    }
    for (const auto& key : due) {
      if (auto st = txn.Delete(kBucket, key); !st) return st;
    }
    return Ok();
  });
}

Result<uint64_t> Store::Count() {
  uint64_t n = 0;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    // Counts raw entries, including values that do not decode, so it can exceed what the lists
    // return.
    auto c = txn.Count(kBucket);
    if (!c) return c.error();
    n = *c;
    return Ok();
  });
  if (!st) return st.error();
  return n;
}

Result<std::map<std::string, uint64_t>> Store::CountByRecipient() {
  std::map<std::string, uint64_t> counts;
  auto st = db_->View([&](kv::Txn& txn) -> Status {
    counts.clear();
    auto cur = txn.OpenCursor(kBucket);
    if (!cur) return cur.error();
    for (auto e = cur->First(); e; e = cur->Next()) {
      const size_t slash = e->key.find('/');
      if (slash == std::string_view::npos || slash == 0) continue;
      // Works on keys alone, so undecodable values are counted too. "bob/C/..." adds one to "bob".
      ++counts[std::string(e->key.substr(0, slash))];
    }
    return Ok();
  });
  if (!st) return st.error();
  return counts;
}

Status Store::Close() {
  // The database object is closed but not released, so IsOpen can still be called afterwards.
  db_->Close();
  return Ok();
}

}  // namespace kestrune::homenode
