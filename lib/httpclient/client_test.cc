/*
 * Exercises ParseUrl, IsLoopbackHost and Send over real loopback sockets. SendNow turns the
 * coroutine into a blocking call by giving each request its own io_context, while a TestServer
 * answers from its own thread, so client and server share no event loop. The small option builders
 * change one setting and keep the other defaults. For https, MakeCert builds a certificate in
 * memory that goes to the server and, through Options::ca_pem, to the client as its trust root.
 */
#include "lib/httpclient/client.h"
#include "lib/httpclient/test_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kestrune::httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestServer;

using testing::Cert;

// A self-signed certificate for 127.0.0.1 and its key.

Cert MakeCert() {
  // A new key on each call, so two certificates from here share the name but not the key; the
  // https test relies on that for its mismatch case.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // The address must stand in subjectAltName as an IP entry, since the CN is just "test"; CA:TRUE
  // lets the certificate act as its own trust anchor. Each text is cut at its first '=', so the
  // second yields "basicConstraints" and "critical,CA:TRUE".
  for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
    const std::string text(ext);
    const auto eq = text.find('=');
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &v3, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
    X509_add_ext(x, e, -1);
    // X509_add_ext stores a copy, so e still has to be freed here.
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free, since data points into the BIO's own buffer.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  Cert c{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
         pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

Options ReadStatusOnly() {
  Options o;
  o.read_body = false;
  return o;
}
Options MaxBody(size_t n) {
  Options o;
  o.max_body = n;
  return o;
}
Options Limit(std::chrono::milliseconds limit) {
  Options o;
  o.limit = limit;
  return o;
}
Options Trusting(std::string ca_pem) {
  Options o;
  o.ca_pem = std::move(ca_pem);
  return o;
}

// io.run() returns once the coroutine has finished and its handler has filled `out`. An exception
// from Send is rethrown in the handler and leaves through io.run(), so the dereference at the end
// is not reached with `out` empty.
Result<Response> SendNow(Request req, Options opt = {}) {
  asio::io_context io;
  std::optional<Result<Response>> out;
  asio::co_spawn(io, Send(std::move(req), std::move(opt)), [&](std::exception_ptr e, Result<Response> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// 11 is Beast's notation for HTTP/1.1. Content-Length is left to the server, which calls
// prepare_payload before writing.
HttpResponse Answer(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.body() = std::move(body);
  return res;
}

TEST(HttpClient, PostsAndReadsTheAnswerWhateverItsStatus) {
  TestServer server([](const HttpRequest& req) {
    return Answer(req.target() == "/gone" ? http::status::gone : http::status::accepted, "body:" + req.body());
  });
  Request req{"POST", server.Url("/wake?x=1"), {{"Content-Type", "application/json"}}, R"({"a":1})"};
  auto res = SendNow(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, R"(body:{"a":1})");
  EXPECT_EQ(server.Last().target(), "/wake?x=1");
  EXPECT_EQ(server.Last()[http::field::content_type], "application/json");
  EXPECT_EQ(server.Last().method(), http::verb::post);

  req.url = server.Url("/gone");
  // The handler still sends "body:" and the request body here, so the empty body expected below
  // comes from read_body being off.
  res = SendNow(req, ReadStatusOnly());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 410);
  EXPECT_EQ(res->body, "");

  // An answer longer than allowed is an error, not a truncated body.
  TestServer big([](const HttpRequest&) { return Answer(http::status::ok, std::string(5000, 'x')); });
  res = SendNow(Request{"GET", big.Url("/"), {}, ""}, MaxBody(4096));
  EXPECT_FALSE(res);
}

TEST(HttpClient, TransportFailuresAndTheTimeLimit) {
  TestServer silent([](const HttpRequest&) { return Answer(http::status::ok, ""); }, nullptr, /*hang=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto res = SendNow(Request{"POST", silent.Url("/"), {}, "x"}, Limit(std::chrono::milliseconds(300)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "http: request timed out");
  // The default limit is 5000 ms, so a Send that ignored the 300 ms option would give the same
  // error text but miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Nobody listening on the port any more.
  std::string closed;
  {
    // The inner scope destroys the server and closes its listening socket, while the URL string
    // with the old port lives on.
    TestServer gone([](const HttpRequest&) { return Answer(http::status::ok, ""); });
    closed = gone.Url("/");
  }
  EXPECT_FALSE(SendNow(Request{"POST", closed, {}, ""}));
  EXPECT_FALSE(SendNow(Request{"POST", "ftp://127.0.0.1/", {}, ""}));
}

TEST(HttpClient, HttpsVerifiesTheServerCertificate) {
  const Cert cert = MakeCert();
  TestServer server([](const HttpRequest&) { return Answer(http::status::ok, "secure"); }, &cert);
  auto res = SendNow(Request{"GET", server.Url("/"), {}, ""}, Trusting(cert.cert_pem));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->body, "secure");
  // Signed by nobody the client trusts.
  EXPECT_FALSE(SendNow(Request{"GET", server.Url("/"), {}, ""}));
  // Same subject name and address as the server's certificate but another key, so a match by name
  // alone would wrongly pass.
  EXPECT_FALSE(SendNow(Request{"GET", server.Url("/"), {}, ""}, Trusting(MakeCert().cert_pem)));
}

TEST(HttpClient, ParsesUrlsAndKnowsLoopbackHosts) {
  struct Case {
    std::string_view url;
    bool ok;
    bool https;
    std::string_view host, port, target;
  };
  // Covers the default ports, an upper-case scheme, a query without a path (which gains a leading
  // "/"), and a colon in the path that must not be read as a port. Ports 0 and 65536 lie just
  // outside the accepted range. Refused rows leave the expected parts blank, as the loop skips
  // them.
  const Case cases[] = {
      {"http://wake.example/wake", true, false, "wake.example", "80", "/wake"},
      {"HTTPS://fcm.example", true, true, "fcm.example", "443", "/"},
      {"http://127.0.0.1:8080?x=1", true, false, "127.0.0.1", "8080", "/?x=1"},
      {"https://[::1]:9443/v1/a:b", true, true, "::1", "9443", "/v1/a:b"},
      {"http://user:pw@host/", false, false, "", "", ""},
      {"http://host:0/", false, false, "", "", ""},
      {"http://host:65536/", false, false, "", "", ""},
      {"http://host:8x/", false, false, "", "", ""},
      {"http:///path", false, false, "", "", ""},
      {"ws://host/", false, false, "", "", ""},
      {"host/path", false, false, "", "", ""},
      {"http://host/#frag", false, false, "", "", ""},
      {"http://[::1/", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseUrl(c.url);
    ASSERT_EQ(bool(url), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  for (std::string_view host : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopbackHost(host));
  for (std::string_view host : {"localhost", "10.0.0.1", "::", "0.0.0.0", "fcm.googleapis.com", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace kestrune::httpclient
