#pragma once

// The per-connection session: internal to the gateway (Asio-heavy).

#include <memory>
#include <algorithm>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/wsapi/safeconn.h"
#include "internal/wsapi/server.h"

namespace kestrune::wsapi {

class InviteHandler;
}  // namespace kestrune::wsapi
namespace kestrune::sfu {
class Manager;
}
namespace kestrune::wsapi {

class RevocationHandler;

// The call manager when the config has a group store (null otherwise, or
// when it cannot start, which is logged). Its join and leave events go to
// the room's other members through the router (handler_sfu.cc).
std::shared_ptr<sfu::Manager> NewSfuManager(const ServerConfig& config, asio::any_io_executor executor);

// What a session needs beside its connection; shared by all sessions.
struct SessionDeps {
  ServerConfig config;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<InviteHandler> invites;          // absent without an invite store
  std::shared_ptr<RevocationHandler> revocations;  // absent without a revocation store
  std::shared_ptr<sfu::Manager> sfu;               // absent without a group store
};

// Serves one authenticated connection until it ends: registers with the
// router, sends the waiting mailbox, then reads frames one by one and runs
// the operation the dispatch table names for each. Clean-up (router) runs
// however the session ends.
//
// The public members below are what the operations (handler_<feature>.cc)
// use; they run on the session's strand, one frame at a time.
class Session {
 public:
  Session(const SessionDeps& deps, std::shared_ptr<SafeConn> conn, std::string pubkey, std::string client_ip);
  asio::awaitable<void> Run();

  // The authenticated key text: the session's identity.
  const std::string& Key() const { return pubkey_; }
  const SessionDeps& Deps() const { return deps_; }
  const ServerConfig& Config() const { return deps_.config; }
  SafeConn& Conn() { return *conn_; }
  const std::shared_ptr<SafeConn>& ConnPtr() const { return conn_; }
  // "ip:port" of the client's connection.
  const std::string& ClientAddr() const { return client_ip_; }
  // The username this session registered (register_user); the registry is
  // told when the session ends.
  void SetUsername(std::string username) { username_ = std::move(username); }

  // Writes one frame to the client, waiting for room in its queue.
  asio::awaitable<void> Reply(std::string frame);
  // The reason-form error frame.
  asio::awaitable<void> WriteError(std::string_view reason);

  // Runs `fn` on the blocking pool and resumes here with its result. Store
  // calls that commit to disk go through this so that network threads never
  // wait for the disk.
  template <class F>
  auto Offload(F fn) -> asio::awaitable<decltype(fn())>;

 private:
  asio::awaitable<void> SendMailbox();
  asio::awaitable<void> Dispatch(std::string_view message);

  const SessionDeps& deps_;
  std::shared_ptr<SafeConn> conn_;
  std::string pubkey_;
  std::string client_ip_;
  std::string username_;
};

// Callables and frames are always named locals before a co_await: the
// compiler we build with destroys some temporaries of a co_await expression
// twice. For the same reason a coroutine never `co_return`s a data member
// directly (it may return a stale value): it copies it to a local first.
template <class F>
auto Session::Offload(F fn) -> asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  R result = co_await asio::co_spawn(*deps_.blocking, std::move(task), asio::use_awaitable);
  co_return result;
}

// An operation served by a store-backed handler (`Dependency` names it in
// SessionDeps): runs `Method` on the blocking pool and writes the one frame it
// returns. Without the handler the frame is dropped.
template <auto Dependency, auto Method>
asio::awaitable<void> ReplyFromHandler(Session& s, std::string_view payload) {
  auto* handler = (s.Deps().*Dependency).get();
  if (!handler) co_return;
  auto work = [handler, &s, payload] { return (handler->*Method)(payload, s.Key()); };
  std::string reply = co_await s.Offload(std::move(work));
  co_await s.Reply(std::move(reply));
}

// The first `n` characters of a key or id, as log lines show them.
std::string_view Short(std::string_view s, size_t n = 8);

}  // namespace kestrune::wsapi
