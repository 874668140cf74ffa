#pragma once

// The per-connection session: internal to the gateway (Asio-heavy).

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/wsapi/safeconn.h"
#include "internal/wsapi/server.h"

namespace kestrune::wsapi {

class InviteHandler;
class RevocationHandler;

// What a session needs beside its connection; shared by all sessions.
struct SessionDeps {
  ServerConfig config;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<InviteHandler> invites;          // absent without an invite store
  std::shared_ptr<RevocationHandler> revocations;  // absent without a revocation store
};

// Serves one authenticated connection until it ends: registers with the
// router, sends the waiting mailbox, then reads and dispatches frames one by
// one. Clean-up (router) runs however the session ends.
class Session {
 public:
  Session(const SessionDeps& deps, std::shared_ptr<SafeConn> conn, std::string pubkey, std::string client_ip);
  asio::awaitable<void> Run();

 private:
  asio::awaitable<void> Dispatch(std::string_view message);
  asio::awaitable<void> HandleSendMessage(std::string_view payload);
  asio::awaitable<void> HandleEnvelopeAck(std::string_view payload);
  asio::awaitable<void> HandleInvite(std::string_view type, std::string_view payload);
  asio::awaitable<void> HandleRevocation(std::string_view type, std::string_view payload);

  // Runs `fn` on the blocking pool and resumes here with its result.
  template <class F>
  auto Offload(F fn) -> asio::awaitable<decltype(fn())>;

  asio::awaitable<void> WriteError(std::string_view reason);

  const SessionDeps& deps_;
  std::shared_ptr<SafeConn> conn_;
  std::string pubkey_;
  std::string client_ip_;
};

// The first `n` characters of a key or id, as log lines show them.
std::string_view Short(std::string_view s, size_t n = 8);

}  // namespace kestrune::wsapi
