#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Test support: a WebSocket client speaking the client protocol, with every
// wait bounded.
namespace kestrune::testing {

// An Ed25519 identity as a phone holds it.
struct Identity {
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 64> priv{};
  std::string key;  // unpadded base64url of pub: the key text

  static Identity Generate();
  std::string Sign(std::string_view message) const;  // 64 raw bytes
};

class WsClient {
 public:
  WsClient();
  ~WsClient();

  // Opens a WebSocket to 127.0.0.1:port at `path`; false when the upgrade
  // failed.
  bool Connect(int port, const std::string& path = "/ws");
  // Call before Connect.
  void SetReceiveBufferSize(int bytes);

  // Sends one whole text (or binary) message; false on error or when the
  // peer has not taken it within `timeout`.
  bool Send(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool SendBinary(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next text message, or nullopt on timeout, close or error.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // After Read returned nullopt: whether the connection was closed by the
  // peer (and the close code it sent, 0 without a close frame).
  bool ClosedByPeer() const { return closed_; }
  int CloseCode() const { return close_code_; }
  void Close();

  // Reads auth_challenge, answers it as `id`, and expects {"type":"ack"}.
  bool Authenticate(const Identity& id);
  // The challenge nonce of the last Authenticate or ReadChallenge.
  std::optional<std::string> ReadChallenge();

 private:
  bool Write(const std::string& data, bool text, std::chrono::milliseconds timeout);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  int close_code_ = 0;
};

// One raw HTTP request to 127.0.0.1:port; returns the status code (0 on error).
int HttpStatus(int port, const std::string& request);

}  // namespace kestrune::testing
