#pragma once

// Test support for the gateway's unit and integration tests; never linked
// into the program. A fake of the two outside services the gateway calls
// (the OAuth 2.0 token endpoint and the push send endpoint), node keys that
// sign wake requests, and a blocking HTTP exchange that shows headers.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::wakegate::testing {

// One plain-http server on 127.0.0.1 serving the token endpoint at /token
// and the send endpoint at /v1/projects/<project>/messages:send. It holds
// the service account's RSA key pair and checks every request the way the
// real services would: the JWT's RS256 signature, its claims and the grant
// type at the token endpoint; the bearer token it issued and the message
// layout at the send endpoint. What it refuses lands in Problems().
class FakeFcm {
 public:
  explicit FakeFcm(std::string project_id = "wake-test");
  ~FakeFcm();
  FakeFcm(const FakeFcm&) = delete;
  FakeFcm& operator=(const FakeFcm&) = delete;

  std::string BaseUrl() const;  // for the fcm endpoint setting
  std::string TokenUri() const;
  const std::string& ProjectId() const { return project_id_; }
  // A service-account key file for this fake: its key, client email, key
  // id and token_uri.
  std::string ServiceAccountJson() const;

  // Sends to `token` are answered with this status and body (default 200).
  void AnswerFor(const std::string& token, int status, std::string body);
  // The token endpoint answers this status (default 200) with this
  // expires_in (default 3600; negative leaves it out).
  void SetTokenAnswer(int status, int64_t expires_in);

  // Bodies received at the send endpoint, in order.
  std::vector<std::string> Messages();
  // Access tokens issued so far.
  int TokenFetches();
  // The bearer tokens the send requests carried, in order.
  std::vector<std::string> Bearers();
  // Requests the fake refused, and why.
  std::vector<std::string> Problems();

 private:
  struct Server;
  std::string project_id_;
  std::unique_ptr<Server> server_;
};

// An Ed25519 node signing key, as a relay node holds it.
struct NodeKey {
  uint8_t pk[32];
  uint8_t sk[64];
  std::string PubText() const;  // unpadded base64url
};
NodeKey NewNodeKey();
// An Ed25519 signature over `bytes`, as unpadded base64url.
std::string Sign(const NodeKey& key, std::string_view bytes);

// A wake request body as a node writes it (members relay_pubkey, sig,
// token, ts), signed over token|ts.
std::string WakeBody(const NodeKey& key, std::string_view token, int64_t ts);
// The same, but the signature is made over `signed_bytes`.
std::string WakeBodySignedOver(const NodeKey& key, std::string_view token, int64_t ts, std::string_view signed_bytes);

struct HttpAnswer {
  int status = 0;  // 0: no answer (the error is in body)
  std::string content_type;
  std::string body;
};
// One request to 127.0.0.1:`port` on a connection of its own, within 10
// seconds.
HttpAnswer Exchange(uint16_t port, std::string_view method, std::string_view target, std::string body = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace kestrune::wakegate::testing
