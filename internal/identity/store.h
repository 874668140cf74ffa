#pragma once

// The durable copy of every user record registered through this node, so
// the node can put them back into the DHT after a restart.
//
//   bucket "users": key <username>, value the record's JSON (home_nodes and
//   sig included)
//
// Of several records for one name the store keeps the one with the smallest
// `ts`, the record the DHT's selection prefers too.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/records.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::identity {

inline constexpr std::string_view kUsersBucket = "users";

class Store {
 public:
  // Creates the bucket when missing ("identity store: create bucket:
  // <cause>"). The store owns the database from here on.
  static Result<std::unique_ptr<Store>> New(std::unique_ptr<kv::Db> db);

  // In one write transaction: when a record for the name is stored, decodes
  // and has a `ts` no greater than the new one, nothing is written.
  // kv::kErrStorageFull, before anything is looked at, when the database
  // has no room for the record (Room).
  Status Put(const protocol::UserRecord& record);
  // Whether the database has room for the record (kv::Db::Room).
  Status Room(const protocol::UserRecord& record) const;
  Status Delete(std::string_view username);
  Result<uint64_t> Count();
  // Every record that decodes, in key order; the others are skipped.
  Result<std::vector<protocol::UserRecord>> List();
  Status Close();
  // False once Close has begun.
  bool IsOpen() const { return db_->IsOpen(); }

 private:
  explicit Store(std::unique_ptr<kv::Db> db) : db_(std::move(db)) {}
  std::unique_ptr<kv::Db> db_;
};

}  // namespace kestrune::identity
