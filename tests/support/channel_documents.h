#pragma once

// Channel documents signed the way clients sign them, for the tests that
// drive real nodes.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/test_documents.h"
#include "lib/json/text.h"
#include "tests/support/ws_client.h"

namespace kestrune::testing {

inline std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendString(out, text);
  return out;
}

inline std::string ChannelSnapshot(std::string_view id, int64_t version, const Identity& signer,
                                   const Identity& creator, const std::vector<const Identity*>& admins,
                                   bool comments = true) {
  std::string list;
  for (const Identity* a : admins) list += (list.empty() ? "\"" : ",\"") + a->key + "\"";
  return fmt::format(R"({{"channel_id":"{}","name":"News","description":"all of it","created_at_ms":1700000000000,)"
                     R"("created_by_pub_key":"{}","version":{},"admins":[{}],"comments_enabled":{},)"
                     R"("signed_by_admin_pub_key":"{}","signed_at_ms":1700000000001}})",
                     id, creator.key, version, list, comments, signer.key);
}

inline std::string PostDoc(std::string_view channel, std::string_view id, const Identity& author, int64_t version,
                           int64_t created, const Identity* signer = nullptr, std::string_view text = "hello") {
  const Identity& by = signer ? *signer : author;
  return crypto::testing::SignItem(
      by, fmt::format(R"({{"post_id":"{}","channel_id":"{}","author_pub_key":"{}","version":{},)"
                      R"("text":{},"created_at_ms":{},"signed_by_pub_key":"{}","signed_at_ms":1}})",
                      id, channel, author.key, version, Quoted(text), created, by.key));
}

inline std::string CommentDoc(std::string_view channel, std::string_view post, std::string_view id,
                              const Identity& author, int64_t version, int64_t created,
                              const Identity* signer = nullptr) {
  const Identity& by = signer ? *signer : author;
  return crypto::testing::SignItem(
      by, fmt::format(R"({{"comment_id":"{}","channel_id":"{}","parent_post_id":"{}",)"
                      R"("author_pub_key":"{}","version":{},"text":"nice","created_at_ms":{},)"
                      R"("signed_by_pub_key":"{}","signed_at_ms":1}})",
                      id, channel, post, author.key, version, created, by.key));
}

}  // namespace kestrune::testing
