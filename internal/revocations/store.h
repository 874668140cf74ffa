#pragma once

// Revocations of accept receipts. A user who accepted a sender can later
// revoke that acceptance; the send check then refuses the pair's receipts.
//
// One bucket, "revocations":
//   key    <revoker key text> "/" <sender key text>
//   value  the revoker's 64-byte Ed25519 signature over RevokeInput(sender)
//          (sender's 32 key bytes | "revoke"); no time, no revoker key.

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::revocations {

inline constexpr std::string_view kBucket = "revocations";

inline constexpr ErrorId kErrInvalidSignature{"revocations: invalid signature"};

// What the send check needs from the store; tests substitute their own.
class Lookup {
 public:
  virtual ~Lookup() = default;
  virtual Result<bool> IsRevoked(std::string_view revoker, std::string_view sender) = 0;
};

class Store final : public Lookup {
 public:
  // Open errors read "open revocations db: <cause>".
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const kv::Options& options = {});

  // Verifies sig by the revoker over RevokeInput(sender) and stores it; a
  // later publish for the same pair overwrites. A key text that is not a
  // 32-byte key, or a bad signature, is kErrInvalidSignature.
  Status Publish(std::string_view revoker, std::string_view sender, ByteView sig);
  Result<bool> IsRevoked(std::string_view revoker, std::string_view sender) override;
  // Removing a pair that was never revoked succeeds.
  Status Unblock(std::string_view revoker, std::string_view sender);
  Status Close();
  // False once Close has begun.
  bool IsOpen() const { return db_->IsOpen(); }

 private:
  explicit Store(std::unique_ptr<kv::Db> db) : db_(std::move(db)) {}
  std::unique_ptr<kv::Db> db_;
};

}  // namespace kestrune::revocations
