#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/protocol/records.h"
#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace boost::asio {
class thread_pool;
}

namespace kestrune::router {

template <class T>
using Task = boost::asio::awaitable<T>;

// ConnWriter is a client connection as the router sees it: whole text
// messages written from any thread, and an immediate close.
class ConnWriter {
 public:
  virtual ~ConnWriter() = default;
  // Queues one whole text message. Fails when the connection is closed or
  // its reader has fallen too far behind (the connection is then closed).
  virtual Status WriteMessage(std::string message) = 0;
  // Queues a "deliver_message" frame of a routed envelope. A connection that
  // closes before writing it hands it back (Router::Requeue), so an envelope
  // counted as delivered live is never dropped.
  // `env` is the envelope the frame carries.
  virtual Status WriteEnvelope(std::string frame, const protocol::Envelope& env, bool is_request) {
    return WriteMessage(std::move(frame));
  }
  virtual void Close() = 0;
};

// A "deliver_message" frame a connection took but never wrote.
struct UnsentEnvelope {
  std::string frame;
  bool is_request = false;
};

// Stores an envelope in the home mailbox (is_request files it as a contact
// request). Errors are returned to the router's caller unchanged.
using MailboxPut = std::function<Status(const protocol::Envelope&, bool is_request)>;
// The same for coroutines: resumes once the envelope is durable, without a
// thread held while it waits (homenode::Store::PutAsync). `env` outlives
// the wait.
using MailboxPutAsync = std::function<Task<Status>(const protocol::Envelope&, bool is_request)>;

// Starts the push wake-up of a user after an envelope was stored for them;
// returns at once (the wake runs in the background).
using WakeOffline = std::function<void(const std::string& pubkey)>;

// Told who connects and leaves (the presence provider announces it).
class Presence {
 public:
  virtual ~Presence() = default;
  virtual void Online(const std::string& pubkey) = 0;
  virtual void Offline(const std::string& pubkey) = 0;
};

// Other nodes: offered every envelope whose recipient is not connected here.
class Federation {
 public:
  virtual ~Federation() = default;
  // True when the envelope was handed to a node where the recipient is
  // connected or to the recipient's home nodes (or queued for them); the
  // router then keeps no copy. False (or an error) leaves it to this node.
  virtual Task<Result<bool>> Deliver(const protocol::Envelope& env, bool is_request) = 0;
};

struct ClientInfo {
  std::string pubkey;
  std::string ip;
  int64_t connected_at_ms = 0;
};

struct MsgMetrics {
  uint64_t delivered_live = 0;
  uint64_t queued_offline = 0;
};

// Router knows which users are connected to this node and decides where an
// envelope goes: to the recipient's connection, to other nodes through the
// federation, or into the home mailbox. Any thread may call any operation;
// the client map lock is never held while writing to a connection or calling
// the mailbox, the presence or the federation.
class Router {
 public:
  explicit Router(const Clock& clock = SystemClock::Instance()) : clock_(clock) {}

  // Start-up setters, called before any connection is served.
  void SetStore(MailboxPut put) { mailbox_put_ = std::move(put); }
  // The mailbox of the coroutine operations; without it they run SetStore's
  // on the blocking pool.
  void SetStoreAsync(MailboxPutAsync put) { mailbox_put_async_ = std::move(put); }
  // The mailbox of Requeue, whose envelopes their senders were already told
  // are safe: it must not refuse them for want of room (SetStore's may).
  // Without it Requeue uses SetStore's.
  void SetHandBackStore(MailboxPut put) { mailbox_hand_back_ = std::move(put); }
  void SetPresence(Presence* presence) { presence_ = presence; }
  void SetFederation(Federation* federation) { federation_ = federation; }
  // Called for every envelope RouteLocal stores in the mailbox.
  void SetPush(WakeOffline wake) { wake_ = std::move(wake); }
  // Where the coroutine operations run the mailbox (a durable commit); when
  // unset they wait for it on the calling thread.
  void SetBlocking(boost::asio::thread_pool* pool) { blocking_ = pool; }

  // Replaces any entry of an earlier connection with the same key (that
  // connection is neither closed nor told). Register, Unregister and a
  // successful Kick tell the presence, outside the lock; Unregister tells it
  // Offline even when a newer connection of the key stays registered.
  void Register(const std::string& pubkey, std::shared_ptr<ConnWriter> conn, std::string ip);
  // Removes the entry only when it still belongs to `conn`.
  void Unregister(const std::string& pubkey, const ConnWriter* conn);
  // Forgets the client and closes its connection; false when not connected.
  bool Kick(const std::string& pubkey);

  // Writes a frame to a connected client; false when not connected or the
  // write failed (the failing connection is unregistered).
  bool WriteTo(const std::string& pubkey, std::string frame);
  // Writes a "deliver_message" frame when the recipient is connected here
  // (counted as delivered live); never stores.
  bool DeliverIfOnline(const protocol::Envelope& env);
  // The live half of RouteLocal, cheap enough for a network thread: writes a
  // "deliver_message" frame and counts it when the recipient is connected
  // here and takes the write. False when nothing was delivered; the caller
  // then routes as usual (a failing connection is unregistered first).
  bool TryDeliverLive(const protocol::Envelope& env, bool is_request = false);
  // Routes again, in order, the envelopes a closing connection took but
  // never wrote: live to a newer connection of the recipient, or into the
  // mailbox. They no longer count as delivered live. Waits for the disk.
  void Requeue(std::vector<UnsentEnvelope> unsent);
  // Live delivery, falling back to the mailbox. Waits for the disk.
  Status RouteLocal(const protocol::Envelope& env, bool is_request);
  // RouteLocal for coroutines: the live write from here, then the
  // asynchronous mailbox (or, without one, the mailbox on the blocking
  // pool). `env` must outlive the wait.
  Task<Status> RouteLocalAsync(const protocol::Envelope& env, bool is_request);
  // A recipient not connected here is offered to the federation first;
  // what it does not deliver goes through RouteLocal (which looks the
  // recipient up again). Federation errors are logged, never returned.
  Task<Status> RouteTagged(const protocol::Envelope& env, bool is_request);
  Task<Status> Route(const protocol::Envelope& env) { return RouteTagged(env, false); }

  std::vector<ClientInfo> OnlineClients() const;
  // OnlineClients().size() without the copy.
  size_t OnlineCount() const;
  MsgMetrics Metrics() const;

 private:
  struct Entry {
    std::shared_ptr<ConnWriter> conn;
    std::string ip;
    int64_t connected_at_ms;
  };
  std::shared_ptr<ConnWriter> Lookup(const std::string& pubkey) const;
  Status RouteLocalWith(const MailboxPut& put, const protocol::Envelope& env, bool is_request);

  const Clock& clock_;
  MailboxPut mailbox_put_;
  MailboxPutAsync mailbox_put_async_;
  MailboxPut mailbox_hand_back_;
  Presence* presence_ = nullptr;
  Federation* federation_ = nullptr;
  WakeOffline wake_;
  boost::asio::thread_pool* blocking_ = nullptr;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> clients_;
  std::atomic<uint64_t> delivered_live_{0};
  std::atomic<uint64_t> queued_offline_{0};
};

}  // namespace kestrune::router
