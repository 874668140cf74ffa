#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/encoding.h"
#include "lib/base/error.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace kestrune::router {
class Router;
}
namespace kestrune::homenode {
class Store;
}
namespace kestrune::sfu {
class Manager;
}
namespace kestrune::invites {
class Store;
}
namespace kestrune::identity {
class Registry;
}
namespace kestrune::prekeys {
class Store;
}
namespace kestrune::backup {
class Store;
}
namespace kestrune::pairing {
class Store;
}
namespace kestrune::push {
class Store;
}
namespace kestrune::media {
class Store;
}
namespace kestrune::revocations {
class Store;
}
namespace kestrune::channels {
class Store;
}
namespace kestrune::posts {
class Store;
}
namespace kestrune::comments {
class Store;
}
namespace kestrune::channelsubs {
class Store;
}
namespace kestrune::groups {
class Store;
}

namespace kestrune::handles {
class ChannelHandleStore;
}

namespace kestrune::wsapi {

struct ValidatorDeps;
class ChannelGossip;
class HandleDirectory;

// Everything the client API uses. Each dependency may be absent (null); each
// operation answers as documented when its dependency is missing.
struct ServerConfig {
  router::Router* router = nullptr;
  homenode::Store* store = nullptr;
  invites::Store* invites = nullptr;
  revocations::Store* revocations = nullptr;
  // The user directory; absent: register_user answers "dht_unavailable" and
  // lookups find nobody.
  identity::Registry* registry = nullptr;
  // Prekey bundles; absent: both operations answer "prekeys_unavailable".
  prekeys::Store* prekeys = nullptr;
  // Device pairing sessions; absent: the operations answer
  // "pairing_unavailable".
  pairing::Store* pairing = nullptr;
  // Push tokens; absent: register_push_token answers "push_unavailable".
  push::Store* push = nullptr;
  // Encrypted backups; absent: both operations answer "backup_unavailable".
  backup::Store* backup = nullptr;
  // Media blobs; absent: both operations answer "store_error".
  media::Store* media = nullptr;
  const ValidatorDeps* validator = nullptr;
  // Channels and groups; an operation whose store is absent answers
  // "internal".
  channels::Store* channels = nullptr;
  posts::Store* posts = nullptr;
  comments::Store* comments = nullptr;
  channelsubs::Store* subs = nullptr;
  groups::Store* groups = nullptr;
  // The gossip layer; absent: publications stay on this node and
  // subscribing to an unknown channel skips the catch-up.
  ChannelGossip* gossip = nullptr;
  // Channel handles registered on this node; absent: registrations are
  // checked and published but not kept, and lookups ask the DHT only.
  handles::ChannelHandleStore* handles = nullptr;
  // The DHT as the handle operations use it; absent: registered handles
  // keep the client's addresses and are not published, lookups see only
  // this node's handles.
  HandleDirectory* directory = nullptr;
  // Wall clock for the envelopes the node creates; null means the system clock.
  const Clock* clock = nullptr;
  // Largest accepted WebSocket message; 0 or less means 50 MiB.
  int64_t ws_read_limit = 0;
  // Open client connections (HTTP and WebSocket) at most; a connection
  // beyond it is answered 503 and closed. 0: derived from the process's
  // open-file limit.
  size_t max_connections = 0;
  // A client connection whose socket takes no bytes for this long while
  // frames wait for it is closed. 0: 30 seconds.
  std::chrono::milliseconds write_stall{0};
  // TURN credentials: the node's TURN secret and the URL clients are told
  // ("turn:<public host>:<port>"); either empty: get_turn_credentials
  // answers an empty result.
  Bytes turn_secret;
  std::string turn_url;
  // What the SFU's candidates announce: an IP address literal, else this
  // machine's interface addresses. The SFU runs when there is a group store.
  std::string public_host = "127.0.0.1";
  // Call participants over every call (one UDP socket each); 0: the SFU's
  // share of the process's open-file limit.
  size_t sfu_max_participants = 0;
  // Ban check by key text; absent means nobody is banned. An error is logged
  // and the key is treated as not banned.
  std::function<Result<bool>(const std::string&)> is_banned;
};

inline constexpr int64_t kDefaultReadLimit = 50 << 20;
// Before authentication only the small "auth" frame may arrive.
inline constexpr int64_t kAuthReadLimit = 16 << 10;

// Server is the HTTP server of the client API: `/ws` upgrades to a WebSocket,
// every other path is 404. Connections run as coroutines on `io`; store work
// that waits for the disk runs on `blocking`.
class Server {
 public:
  Server(boost::asio::io_context& io, boost::asio::thread_pool& blocking, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds TCP `port` on all interfaces.
  Status Listen(int64_t port);
  // The bound port (useful when listening on port 0).
  uint16_t Port() const;
  // Accepts connections in the background until Shutdown.
  void Serve();
  // Stops accepting, closes idle HTTP connections and waits (at most
  // `grace`) for HTTP requests in progress; then closes every WebSocket
  // session, handing back the envelopes still queued for them, and waits
  // (within the same bound) for the sessions to end, so that nothing they
  // acknowledged is still on its way to a store that is about to close.
  // Call from a thread that does not run the server's io_context.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Open client connections, HTTP and WebSocket.
  size_t Connections() const;
  // Whether the listener is accepting: from Serve until Shutdown or until
  // accepting fails for good. Never waits.
  bool Serving() const;
  // The call rooms' manager; null without a group store.
  sfu::Manager* Sfu() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::wsapi
