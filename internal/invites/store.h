#pragma once

// Invites: an owner publishes a signed descriptor; the first holder of the
// invite id to claim it before expiry gets a claim receipt signed with the
// node's key, which authorizes one first-contact message to the owner.
//
// Buckets:
//   "invites"           key <invite_id>                 value StoredInvite JSON
//                                                       {"descriptor":..,"claim":..}
//   "invites_by_owner"  key <owner> "/" <invite_id>     value empty
//
// Lifecycle: published -> claimed -> removed by the janitor 7 days after the
// claim; or published -> expired -> removed by the next janitor run; or
// cancelled by its owner at any time.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/records.h"
#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"
#include "lib/kv/kv.h"

namespace kestrune::invites {

inline constexpr std::string_view kInvitesBucket = "invites";
inline constexpr std::string_view kByOwnerBucket = "invites_by_owner";
// A claimed invite is kept this long after its claim.
inline constexpr int64_t kClaimRetentionSeconds = 7 * 24 * 3600;

inline constexpr ErrorId kErrExists{"invites: already exists"};
inline constexpr ErrorId kErrNotFound{"invites: not found"};
inline constexpr ErrorId kErrExpired{"invites: expired"};
inline constexpr ErrorId kErrAlreadyClaimed{"invites: already claimed"};
inline constexpr ErrorId kErrNotOwner{"invites: not owner"};
inline constexpr ErrorId kErrInvalidSignature{"invites: invalid signature"};

class Store {
 public:
  // node_private_key is the node's 64-byte Ed25519 signing key (seed | public
  // key), used to sign claim receipts. Open errors read "open invites db:
  // <cause>".
  static Result<std::unique_ptr<Store>> Open(const std::string& path, ByteView node_private_key, const Clock& clock,
                                             const kv::Options& options = {});
  ~Store();

  // Verifies the owner's signature over InviteInput and stores the invite
  // unclaimed. kErrInvalidSignature (also for an owner that is not a key, then
  // reading "...: bad owner pub", or an id that is not 16 bytes), kErrExists.
  Status Publish(const protocol::InviteDescriptor& descriptor);
  // Claims the invite for `claimer` and returns the node-signed receipt.
  // kErrNotFound, kErrAlreadyClaimed, kErrExpired (now >= expiry).
  Result<protocol::ClaimReceipt> Claim(std::string_view invite_id, std::string_view claimer);
  // Removes the invite (claimed or not) and its owner index entry.
  // kErrNotFound, kErrNotOwner.
  Status Cancel(std::string_view invite_id, std::string_view owner);
  // Receipts of the owner's claimed invites, in owner-index order.
  Result<std::vector<protocol::ClaimReceipt>> Pending(std::string_view owner);
  // Removes unclaimed invites at or past expiry and claimed invites 7 days
  // after their claim.
  Status Janitor();
  Status Close();
  // False once Close has begun.
  bool IsOpen() const { return db_->IsOpen(); }

 private:
  Store(std::unique_ptr<kv::Db> db, ByteView node_private_key, const Clock& clock);
  std::unique_ptr<kv::Db> db_;
  std::array<uint8_t, 64> node_key_{};
  const Clock& clock_;
};

}  // namespace kestrune::invites
