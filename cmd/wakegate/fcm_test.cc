#include "cmd/wakegate/fcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "cmd/wakegate/test_support.h"
#include "lib/base/test_dir.h"
#include "lib/json/text.h"

namespace kestrune::wakegate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrune::testing::TempDir;
using wakegate::testing::FakeFcm;

std::string Body(std::string_view token_json) {
  return fmt::format(R"({{"message":{{"android":{{"priority":"HIGH","ttl":"600s"}},"data":{{"type":"wake"}},)"
                     R"("token":{}}}}})",
                     token_json);
}

Status SendNow(FcmClient& client, std::string token) {
  asio::io_context io;
  std::optional<Status> out;
  asio::co_spawn(io, client.Send(std::move(token)), [&](std::exception_ptr e, Status s) {
    if (e) std::rethrow_exception(e);
    out = std::move(s);
  });
  io.run();
  return std::move(*out);
}

class Fcm : public ::testing::Test {
 protected:
  std::string WriteFile(std::string_view content) {
    const std::string path = dir_ / fmt::format("account-{}.json", ++files_);
    std::ofstream(path) << content;
    return path;
  }
  std::unique_ptr<FcmHttpClient> Client() {
    auto client =
        FcmHttpClient::Create({fake_.ProjectId(), WriteFile(fake_.ServiceAccountJson()), fake_.BaseUrl()}, clock_);
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  FakeFcm fake_;
  TempDir dir_;
  ManualClock clock_;
  int files_ = 0;
};

TEST_F(Fcm, OneAccessTokenServesSendsUntilAMinuteIsLeft) {
  auto client = Client();
  ASSERT_TRUE(client);
  EXPECT_TRUE(SendNow(*client, "dev-a"));
  EXPECT_TRUE(SendNow(*client, R"(dev"b\)"));
  EXPECT_EQ(fake_.TokenFetches(), 1);
  EXPECT_EQ(fake_.Messages(), (std::vector<std::string>{Body(R"("dev-a")"), Body(R"("dev\"b\\")")}));

  // 61 s left: still good. 59 s left: replaced before use.
  clock_.Advance(3539s);
  EXPECT_TRUE(SendNow(*client, "dev-c"));
  EXPECT_EQ(fake_.TokenFetches(), 1);
  clock_.Advance(2s);
  EXPECT_TRUE(SendNow(*client, "dev-d"));
  EXPECT_EQ(fake_.TokenFetches(), 2);
  EXPECT_EQ(fake_.Bearers(), (std::vector<std::string>{"ya29.fake-1", "ya29.fake-1", "ya29.fake-1", "ya29.fake-2"}));
  EXPECT_EQ(fake_.Problems(), std::vector<std::string>{});
}

TEST_F(Fcm, ConcurrentSendsShareOneTokenFetch) {
  auto client = Client();
  ASSERT_TRUE(client);
  asio::io_context io;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(io, client->Send(fmt::format("dev-{}", i)), [&](std::exception_ptr e, Status s) {
      if (!e && s) ++ok;
    });
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(fake_.TokenFetches(), 1);
  EXPECT_EQ(fake_.Messages().size(), 8u);
  EXPECT_EQ(fake_.Problems(), std::vector<std::string>{});
}

TEST_F(Fcm, AnswersMapToOutcomes) {
  auto client = Client();
  ASSERT_TRUE(client);
  struct Case {
    std::string token;
    int status;
    std::string body;
    std::string error;  // empty: success; "unregistered": kErrTokenUnregistered
  };
  const Case cases[] = {
      {"ok", 200, R"({"name":"projects/p/messages/1"})", ""},
      {"unreg", 400,
       R"({"error":{"code":400,"details":[{"@type":"type.googleapis.com/google.firebase.fcm.v1.FcmError",)"
       R"("errorCode":"UNREGISTERED"}]}})",
       "unregistered"},
      {"invalid", 400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})", "unregistered"},
      {"other400", 400, R"({"error":{"status":"FAILED_PRECONDITION"}})",
       R"(fcm 400: {"error":{"status":"FAILED_PRECONDITION"}})"},
      {"gone", 404, R"({"error":{"status":"NOT_FOUND"}})", "unregistered"},
      {"down", 500, "oops", "fcm status 500"},
      {"quota", 429, "", "fcm status 429"},
  };
  for (const auto& c : cases) fake_.AnswerFor(c.token, c.status, c.body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Status got = SendNow(*client, c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else if (c.error == "unregistered") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrTokenUnregistered)) << got.error().Text();
      EXPECT_EQ(got.error().Text(), "fcm: token unregistered");
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().Is(kErrTokenUnregistered));
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST_F(Fcm, TokenEndpointTrouble) {
  auto client = Client();
  ASSERT_TRUE(client);
  fake_.SetTokenAnswer(503, 3600);
  Status got = SendNow(*client, "dev-a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "oauth2 token: token endpoint answered status 503");
  EXPECT_TRUE(fake_.Messages().empty());

  // A token without a stated lifetime is used for one send only.
  fake_.SetTokenAnswer(200, -1);
  EXPECT_TRUE(SendNow(*client, "dev-a"));
  EXPECT_TRUE(SendNow(*client, "dev-b"));
  EXPECT_EQ(fake_.TokenFetches(), 2);
  EXPECT_EQ(fake_.Problems(), std::vector<std::string>{});
}

std::string EcKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string AccountWithKey(std::string_view pem) {
  std::string out = R"({"type":"service_account","client_email":"a@example","private_key":)";
  json::AppendString(out, pem);
  return out + "}";
}

TEST_F(Fcm, CreateRefusesBadSettings) {
  const std::string good = fake_.ServiceAccountJson();
  const std::string token_uri = fmt::format(R"("token_uri":"{}")", fake_.TokenUri());
  struct Case {
    const char* name;
    std::string project;
    std::optional<std::string> account;  // nullopt: no such file
    std::string endpoint;
    std::string error;  // expected start of the error text; empty: success
  };
  const Case cases[] = {
      {"no project", "", good, fake_.BaseUrl(), "fcm: empty project id"},
      {"no file", "p", std::nullopt, fake_.BaseUrl(), "read service account: open "},
      {"not json", "p", "{", fake_.BaseUrl(), "parse service account: "},
      {"an array", "p", "[]", fake_.BaseUrl(), "parse service account: "},
      {"another type", "p", Replace(good, R"("type":"service_account")", R"("type":"authorized_user")"),
       fake_.BaseUrl(), R"(parse service account: type is "authorized_user")"},
      {"key not PEM", "p", AccountWithKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       fake_.BaseUrl(), "parse service account: private_key is not a PEM private key"},
      {"EC key", "p", AccountWithKey(EcKeyPem()), fake_.BaseUrl(), "parse service account: private_key is not an RSA"},
      {"plain http token_uri", "p", Replace(good, token_uri, R"("token_uri":"http://oauth.example/token")"),
       fake_.BaseUrl(), "parse service account: token_uri http://oauth.example/token: https required"},
      {"plain http endpoint", "p", good, "http://fcm.example", "fcm endpoint http://fcm.example: https required"},
      {"not a URL", "p", good, "fcm.example", "fcm endpoint fcm.example: "},
      {"https token_uri", "p", Replace(good, token_uri, R"("token_uri":"https://oauth.example/token")"),
       fake_.BaseUrl(), ""},
      {"no token_uri", "p", Replace(good, "," + token_uri, ""), "https://fcm.example/", ""},
      {"loopback IPv6 endpoint", "p", good, "http://[::1]:9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.account ? WriteFile(*c.account) : dir_ / "missing.json";
    auto client = FcmHttpClient::Create({c.project, path, c.endpoint}, clock_);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().Text();
    } else {
      ASSERT_FALSE(client);
      EXPECT_TRUE(client.error().Text().starts_with(c.error)) << client.error().Text();
    }
  }
}

}  // namespace
}  // namespace kestrune::wakegate
