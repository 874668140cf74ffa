/*
 * Plays the OAuth token endpoint and the FCM send endpoint on a loopback port, and offers helpers
 * that sign wake requests and make one HTTP exchange. FakeFcm owns a Server whose single thread
 * runs the io_context; a connection goes from Accept to Serve, and each request from Handle to
 * Token or Send. Token checks the signed assertion and issues a bearer token, and Send accepts
 * only the one issued last. The test thread sets answers and reads records through FakeFcm under
 * the same mutex that Handle holds. A request that breaks the expected form is refused and also
 * noted in the problems list, so a test can tell it from a planned failure.
 */
#include "cmd/wakegate/test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/json/codec.h"

namespace kestrune::wakegate::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// This address and the key ID below go into the service account file and are also required of the
// assertion, so a client has to have used the file to pass.
constexpr std::string_view kClientEmail = "wakegate@wake-test.iam.example";
constexpr std::string_view kKeyId = "0123456789abcdef";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/firebase.messaging";
constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// The fields without a default are the ones ServiceAccountJson fills in.
struct ServiceAccountFile {
  std::string type = "service_account";
  std::string project_id;
  std::string private_key_id;
  std::string private_key;
  std::string client_email;
  std::string client_id = "100000000000000000001";
  std::string auth_uri = "https://accounts.example/o/oauth2/auth";
  std::string token_uri;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ServiceAccountFile::type), json::Field("project_id", &ServiceAccountFile::project_id),
      json::Field("private_key_id", &ServiceAccountFile::private_key_id),
      json::Field("private_key", &ServiceAccountFile::private_key),
      json::Field("client_email", &ServiceAccountFile::client_email),
      json::Field("client_id", &ServiceAccountFile::client_id), json::Field("auth_uri", &ServiceAccountFile::auth_uri),
      json::Field("token_uri", &ServiceAccountFile::token_uri));
};

struct JwtHeader {
  std::string alg, typ, kid;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("alg", &JwtHeader::alg), json::Field("typ", &JwtHeader::typ), json::Field("kid", &JwtHeader::kid));
};

struct JwtClaims {
  std::string iss, scope, aud;
  int64_t exp = 0, iat = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("iss", &JwtClaims::iss), json::Field("scope", &JwtClaims::scope), json::Field("aud", &JwtClaims::aud),
      json::Field("exp", &JwtClaims::exp), json::Field("iat", &JwtClaims::iat));
};

// An unset expires_in is left out of the JSON, which lets a test play an answer that gives no
// lifetime.
struct TokenAnswer {
  std::string access_token;
  std::string token_type = "Bearer";
  std::optional<int64_t> expires_in;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("access_token", &TokenAnswer::access_token), json::Field("token_type", &TokenAnswer::token_type),
      json::Field("expires_in", &TokenAnswer::expires_in, json::kOmitEmpty));
};

// Only the device token is picked out, because it selects the prepared answer.
struct SentMessage {
  struct Inner {
    std::string token;
    static constexpr auto kJsonFields = std::make_tuple(json::Field("token", &Inner::token));
  } message;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("message", &SentMessage::message));
};

// Decodes form encoding, where a plus is a space: "%41+b" becomes "A b", since 4 * 16 + 1 is 65.
// An escape that is cut short or has a non-hex digit is copied as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A name without "=" gets an empty value, and a repeated name keeps its last one: "a=1&b&a=2"
// gives a as "2" and b as "".
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value.
    form[PercentDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
  }
  return form;
}

std::string Pem(EVP_PKEY* key, bool is_private) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (is_private) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied out before it is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(unsigned status, std::string body, std::string_view type = "application/json") {
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

}  // namespace

struct FakeFcm::Server {
  // Port 0 lets the system choose a free port, which Url reads back, so several servers can run
  // side by side. The acceptor is built from io, so io must stay declared before it.
  Server(std::string project) : project_id(std::move(project)), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    key = EVP_RSA_gen(2048);
    if (key == nullptr) throw std::runtime_error("RSA key generation failed");
    private_pem = Pem(key, true);
    // The key and its PEM text are ready before the thread starts, as requests use them. Accept is
    // queued first because run would return at once without work.
    asio::co_spawn(io, Accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Server() {
    // The thread must have ended before the key is freed, since Token verifies with it.
    io.stop();
    thread.join();
    EVP_PKEY_free(key);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that sits idle does not hold up the next
      // accept.
      asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    // Lives across the loop because a read may already have fetched the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh request each round keeps headers and body from carrying over.
      Request req;
      auto [rec, rn] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      Response res = Handle(req);
      // The answer follows the client's wish on keep-alive, and the loop ends when the connection
      // is to close.
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) co_return;
    }
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor.local_endpoint().port(), path);
  }

  // Holds the lock for the whole request. Token and Send rely on it and must not lock again, since
  // std::mutex is not recursive.
  Response Handle(const Request& req) {
    std::lock_guard lock(mu);
    if (req.target() == "/token") return Token(req);
    // The target is compared whole, so one with a query string ends in the 404 below.
    if (req.target() == fmt::format("/v1/projects/{}/messages:send", project_id)) return Send(req);
    problems.push_back(fmt::format("unknown target {}", std::string_view(req.target())));
    return Reply(404, R"({"error":{"code":404,"status":"NOT_FOUND"}})");
  }

  // RFC 7523 section 2.1 grant, the assertion checked as the issuer would.
  Response Token(const Request& req) {
    // Notes the reason for the test to read, while the client sees only a plain invalid_grant.
    auto refuse = [&](std::string why) {
      problems.push_back("token endpoint: " + why);
      return Reply(400, R"({"error":"invalid_grant"})");
    };
    if (req.method() != http::verb::post) return refuse("method " + std::string(req.method_string()));
    if (req[http::field::content_type] != "application/x-www-form-urlencoded") {
      return refuse("content type " + std::string(req[http::field::content_type]));
    }
    auto form = ParseForm(req.body());
    // A missing field reads as an empty string here, so leaving out grant_type or the assertion is
    // refused like a wrong value.
    if (form["grant_type"] != kJwtBearer) return refuse("grant_type " + form["grant_type"]);
    const std::string& jwt = form["assertion"];
    const size_t dot1 = jwt.find('.');
    // Without a first dot the search is skipped and npos passed on; npos + 1 would wrap to 0.
    // Exactly two dots are wanted, so "a.b" and "a.b.c.d" are both refused.
    const size_t dot2 = dot1 == std::string::npos ? dot1 : jwt.find('.', dot1 + 1);
    if (dot2 == std::string::npos || jwt.find('.', dot2 + 1) != std::string::npos) return refuse("not a JWS");
    auto header_text = Base64UrlDecode(std::string_view(jwt).substr(0, dot1));
    auto claims_text = Base64UrlDecode(std::string_view(jwt).substr(dot1 + 1, dot2 - dot1 - 1));
    auto sig = Base64UrlDecode(std::string_view(jwt).substr(dot2 + 1));
    if (!header_text || !claims_text || !sig) return refuse("bad base64url in the assertion");
    auto header = json::Decode<JwtHeader>(AsText(*header_text));
    auto claims = json::Decode<JwtClaims>(AsText(*claims_text));
    if (!header || !claims) return refuse("assertion is not JSON");

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The signature covers the encoded text before the second dot, not the decoded JSON. For
    // "a.b.c", dot2 is 3 and the signed bytes are "a.b".
    const bool verified =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const uint8_t*>(jwt.data()), dot2) == 1;
    EVP_MD_CTX_free(ctx);
    if (!verified) return refuse("bad RS256 signature");
    if (header->alg != "RS256" || header->typ != "JWT" || header->kid != kKeyId) {
      return refuse(fmt::format("header {}", AsText(*header_text)));
    }
    // The audience must match the URL including the port chosen at start. Only the distance
    // between the two times counts: iat 1000 with exp 4600 passes.
    if (claims->iss != kClientEmail || claims->aud != Url("/token") || claims->scope != kScope ||
        claims->exp - claims->iat != 3600) {
      return refuse(fmt::format("claims {}", AsText(*claims_text)));
    }
    // The planned failure comes after the checks, so a bad assertion is still reported. It issues
    // nothing and adds no problem.
    if (token_status != 200) return Reply(static_cast<unsigned>(token_status), R"({"error":"unavailable"})");
    TokenAnswer answer;
    // Numbered from 1, so a token fetched again differs from the one before it.
    answer.access_token = fmt::format("ya29.fake-{}", issued.size() + 1);
    // A negative setting leaves the lifetime out of the answer.
    if (expires_in >= 0) answer.expires_in = expires_in;
    issued.push_back(answer.access_token);
    return Reply(200, json::Encode(answer));
  }

  Response Send(const Request& req) {
    auto refuse = [&](std::string why) {
      problems.push_back("send endpoint: " + why);
      return Reply(401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})");
    };
    if (req.method() != http::verb::post) return refuse("method " + std::string(req.method_string()));
    const std::string auth(req[http::field::authorization]);
    // Recorded before the check, so refused tokens show up too. The prefix "Bearer " is 7
    // characters long; other values are kept whole.
    bearers.push_back(auth.starts_with("Bearer ") ? auth.substr(7) : auth);
    // Only the newest token counts, so a client that goes on using an older one after a refetch
    // gets 401.
    if (issued.empty() || auth != "Bearer " + issued.back()) return refuse("authorization " + auth);
    if (req[http::field::content_type] != "application/json") {
      return refuse("content type " + std::string(req[http::field::content_type]));
    }
    // Stored before decoding, so a body that cannot be read as a message is kept as well.
    messages.push_back(req.body());
    auto sent = json::Decode<SentMessage>(req.body());
    if (!sent) return refuse("body is not a message");
    // A prepared answer for this device token wins. Otherwise the send succeeds, with a name
    // numbered by the messages so far, the first ending in "/messages/1".
    if (auto it = answers.find(sent->message.token); it != answers.end()) {
      return Reply(static_cast<unsigned>(it->second.first), it->second.second);
    }
    return Reply(200, fmt::format(R"({{"name":"projects/{}/messages/{}"}})", project_id, messages.size()));
  }

  std::string project_id;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  EVP_PKEY* key = nullptr;
  std::string private_pem;

  // Guards the fields below it. Those above are set up before the thread starts.
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> answers;
  int token_status = 200;
  int64_t expires_in = 3600;
  std::vector<std::string> issued;
  std::vector<std::string> messages;
  std::vector<std::string> bearers;
  std::vector<std::string> problems;
};

// The server is built from the member, because the parameter has been moved from by then. This
// needs project_id_ to be declared before server_ in the class.
FakeFcm::FakeFcm(std::string project_id)
    : project_id_(std::move(project_id)), server_(std::make_unique<Server>(project_id_)) {}

// Defined here because unique_ptr needs the complete Server type to destroy it.
FakeFcm::~FakeFcm() = default;

std::string FakeFcm::BaseUrl() const { return server_->Url(""); }
std::string FakeFcm::TokenUri() const { return server_->Url("/token"); }

// Takes no lock: the key text does not change once the server is built.
std::string FakeFcm::ServiceAccountJson() const {
  ServiceAccountFile file;
  file.project_id = project_id_;
  file.private_key_id = kKeyId;
  file.private_key = server_->private_pem;
  file.client_email = kClientEmail;
  file.token_uri = TokenUri();
  return json::Encode(file);
}

// Replaces an earlier answer for the same token, and stays in force for every later send to it.
void FakeFcm::AnswerFor(const std::string& token, int status, std::string body) {
  std::lock_guard lock(server_->mu);
  server_->answers[token] = {status, std::move(body)};
}

// Applies from the next token request on; tokens already issued are not affected.
void FakeFcm::SetTokenAnswer(int status, int64_t expires_in) {
  std::lock_guard lock(server_->mu);
  server_->token_status = status;
  server_->expires_in = expires_in;
}

std::vector<std::string> FakeFcm::Messages() {
  std::lock_guard lock(server_->mu);
  return server_->messages;
}

// Counts tokens issued, so requests refused or answered with a planned failure are not included.
int FakeFcm::TokenFetches() {
  std::lock_guard lock(server_->mu);
  return static_cast<int>(server_->issued.size());
}

std::vector<std::string> FakeFcm::Bearers() {
  std::lock_guard lock(server_->mu);
  return server_->bearers;
}

std::vector<std::string> FakeFcm::Problems() {
  std::lock_guard lock(server_->mu);
  return server_->problems;
}

std::string NodeKey::PubText() const { return Base64UrlEncode(ByteView(pk, sizeof pk)); }

NodeKey NewNodeKey() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  NodeKey key;
  crypto_sign_keypair(key.pk, key.sk);
  return key;
}

std::string Sign(const NodeKey& key, std::string_view bytes) {
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key.sk);
  return Base64UrlEncode(sig);
}

// The signed bytes are passed apart from the token and time, so a test can build a body whose
// signature does not match its fields. Only the token needs JSON escaping; the key and signature
// are base64url.
std::string WakeBodySignedOver(const NodeKey& key, std::string_view token, int64_t ts, std::string_view signed_bytes) {
  std::string body =
      R"({"relay_pubkey":")" + key.PubText() + R"(","sig":")" + Sign(key, signed_bytes) + R"(","token":)";
  json::AppendString(body, token);
  body += R"(,"ts":)" + std::to_string(ts) + "}";
  return body;
}

// Signs the raw token, not its escaped JSON form: token "abc" at time 1700000000 signs
// "abc|1700000000".
std::string WakeBody(const NodeKey& key, std::string_view token, int64_t ts) {
  const std::string signed_bytes = std::string(token) + "|" + std::to_string(ts);
  return WakeBodySignedOver(key, token, ts, signed_bytes);
}

// Blocks until the exchange is over, on an io_context of its own. On a failure the body names the
// step that failed, and the status keeps its initial value.
HttpAnswer Exchange(uint16_t port, std::string_view method, std::string_view target, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // Setting replaces a field of the same name, so a caller can override Host, and the last of
  // several equal names wins.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();
  HttpAnswer answer;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  Response res;
  // One deadline of 10 seconds covers connect, write and read together, as it is not renewed
  // between them.
  stream.expires_after(std::chrono::seconds(10));
  // The handlers hold references to locals of this function, which is sound because run below
  // returns only when the chain has ended.
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      answer.body = "connect: " + ec.message();
      return;
    }
    http::async_write(stream, req, [&](beast::error_code wec, size_t) {
      if (wec) {
        answer.body = "write: " + wec.message();
        return;
      }
      http::async_read(stream, buffer, res, [&](beast::error_code rec, size_t) {
        if (rec) {
          answer.body = "read: " + rec.message();
          return;
        }
        answer.status = static_cast<int>(res.result_int());
        answer.content_type = std::string(res[http::field::content_type]);
        answer.body = res.body();
      });
    });
  });
  io.run();
  return answer;
}

}  // namespace kestrune::wakegate::testing
