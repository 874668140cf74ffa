#pragma once

// A blocking HTTP/1.1 client for tests: one request per connection to
// 127.0.0.1.

#include <chrono>
#include <map>
#include <string>

namespace kestrune::testing {

struct HttpReply {
  int status = 0;                              // 0: no answer (connect, write or read failed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

HttpReply HttpDo(int port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// With "Authorization: Bearer <token>" (and a JSON content type when there
// is a body).
HttpReply HttpBearer(int port, const std::string& token, const std::string& method, const std::string& target,
                     const std::string& body = "");

}  // namespace kestrune::testing
