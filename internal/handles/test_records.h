#pragma once

// Channel handle records with solved proofs of work at the minimum
// difficulty, minted by the client-side helper and kept for the whole test
// program (each costs a few million hashes).

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "internal/handles/record.h"
#include "lib/json/codec.h"
#include "tests/support/client_records.h"

namespace kestrune::handles::testing {

inline const std::string kTestMultiaddr = "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWHomeNode";

// Creator keys, the same for the whole program.
inline const ::kestrune::testing::Identity& Creator(size_t i) {
  static const std::array<::kestrune::testing::Identity, 3> ids = {
      ::kestrune::testing::Identity::Generate(), ::kestrune::testing::Identity::Generate(),
      ::kestrune::testing::Identity::Generate()};
  return ids.at(i);
}

// The record's JSON text as the client wrote it.
inline std::string MintedJson(const std::string& handle, const std::string& channel_id, size_t creator, int64_t ts) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, size_t, int64_t>, std::string> cache;
  std::lock_guard lock(mu);
  auto key = std::make_tuple(handle, channel_id, creator, ts);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, ::kestrune::testing::MakeChannelHandleRecord(handle, channel_id, Creator(creator), ts,
                                                                         {kTestMultiaddr}))
             .first;
  }
  return it->second;
}

inline ChannelHandleRecord Minted(const std::string& handle, const std::string& channel_id, size_t creator,
                                  int64_t ts) {
  return json::Decode<ChannelHandleRecord>(MintedJson(handle, channel_id, creator, ts)).value();
}

}  // namespace kestrune::handles::testing
