#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "lib/p2p/async.h"
#include "lib/p2p/input_buffer.h"
#include "lib/p2p/noise.h"
#include "lib/p2p/stream.h"
#include "lib/p2p/upgrader.h"
#include "lib/p2p/yamux.h"

// One upgraded connection with its yamux session and streams (internal to
// lib/p2p). Every piece of mutable state is a private member touched only on
// the connection's strand; what other threads may read is either fixed at
// construction or an atomic.
namespace kestrune::p2p {

class Connection;

struct ConnectionConfig {
  // yamux keep-alive: a ping every interval; no answer for a whole interval
  // after the previous ping closes the connection.
  Duration keepalive_interval = std::chrono::seconds(30);
  size_t max_streams = 1024;  // open at once on this connection
};

// What a connection needs from the host that owns it; the owner outlives
// every connection.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // A stream the remote opened (on the connection's strand): the owner
  // negotiates its protocol and serves it.
  virtual void OnInboundStream(std::shared_ptr<StreamImpl> stream) = 0;
  // The connection closed (on its strand, once).
  virtual void OnConnectionClosed(const std::shared_ptr<Connection>& conn) = 0;
  // True once the host tears its io_context down: nothing may be posted.
  virtual bool Stopping() const = 0;
};

// Streams open across the host, against its limit. Thread-safe.
class StreamBudget {
 public:
  explicit StreamBudget(size_t max) : max_(max) {}
  bool TryAcquire();
  void Release() { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const size_t max_;
  std::atomic<size_t> count_{0};
};

// One yamux stream. Only its Connection touches its state, on the strand;
// the deadlines are atomics any thread may set, and the protocol is fixed
// before a Stream handle to it exists.
class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Connection> conn, uint32_t id);
  ~StreamImpl();
  StreamImpl(const StreamImpl&) = delete;
  StreamImpl& operator=(const StreamImpl&) = delete;

  Connection& Conn() const { return *conn_; }
  uint32_t Id() const { return id_; }
  const std::string& Protocol() const { return protocol_; }
  // After negotiation, on the strand: the protocol and the bytes that
  // arrived with the negotiation and belong to it.
  void SetNegotiated(std::string protocol, Bytes prefix);

  // Any thread; wakes a pending read or write to look at the new deadline.
  void SetReadDeadline(int64_t ns);
  void SetWriteDeadline(int64_t ns);
  // Both deadlines, on the strand while no read or write is pending
  // (negotiation sets and clears its own).
  void SetDeadlinesOnStrand(int64_t ns) {
    read_deadline_ = ns;
    write_deadline_ = ns;
  }

 private:
  friend class Connection;
  const std::shared_ptr<Connection> conn_;
  const uint32_t id_;
  std::string protocol_;
  Bytes prefix_;
  asio::steady_timer read_wake_;
  asio::steady_timer write_wake_;
  std::atomic<int64_t> read_deadline_{kNoDeadline};
  std::atomic<int64_t> write_deadline_{kNoDeadline};
  bool reset_local_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Output beyond which stream writers wait (ciphertext queued for the
  // socket, not counting a write in progress), and the most one writer
  // queues at a time.
  static constexpr size_t kWriterLimit = 4 * 1024 * 1024;
  static constexpr size_t kWriteChunk = 256 * 1024;
  // Output beyond which we stop reading from the socket. Writers alone stay
  // below kWriterLimit + kWriteChunk; only replies that reading produces
  // (pongs, acknowledgements, resets of refused streams) go further, so two
  // hosts streaming at each other never both stop reading.
  static constexpr size_t kReadPauseAbove = kWriterLimit + 1024 * 1024;

  // `socket` runs on `strand`; `upgraded` is its finished upgrade.
  Connection(ConnectionOwner& owner, StreamBudget& budget, const ConnectionConfig& config, Strand strand,
             asio::ip::tcp::socket socket, Upgraded upgraded, bool initiator);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- Any thread.
  const PeerId& RemotePeer() const { return remote_; }
  const PublicKey& RemoteKey() const { return remote_key_; }
  const Multiaddr& RemoteAddr() const { return remote_addr_; }
  bool Initiator() const { return initiator_; }
  const Strand& Executor() const { return strand_; }
  // False once the connection is closing or the remote went away, so new
  // streams go elsewhere. Set on the strand; a hint to other threads.
  bool Usable() const { return usable_.load(std::memory_order_acquire); }
  // Starts the read and keep-alive loops (once).
  void Start();
  // Closes the connection; `graceful` sends a yamux go-away first.
  void Close(Error why, bool graceful);

  // --- On the strand only.
  Result<std::shared_ptr<StreamImpl>> OpenStream();
  Task<Result<Bytes>> Read(StreamImpl& s, size_t max);
  Task<Status> Write(StreamImpl& s, ByteView data);
  Status CloseWrite(StreamImpl& s);
  void Reset(StreamImpl& s);

 private:
  friend class StreamImpl;

  std::shared_ptr<StreamImpl> AddStream(uint32_t id);
  void ReleaseStream(uint32_t id);
  void CloseNow(const Error& why, bool graceful);
  void HandleEvents();
  void Wake(uint32_t id, bool read, bool write);
  // Encrypts what the session queued and writes what the socket takes;
  // `retry` tries even though the socket refused the last write.
  void Flush(bool retry = false);
  // Writes what the socket takes now; false once a write error closed the
  // connection.
  bool WriteNow();
  bool OutputPending() const { return sent_ < wire_sending_.size() || !wire_out_.empty(); }
  // Encrypts what the session queued into the socket's queue.
  Status EncryptSessionOutput();
  void StartWriteLoop();
  // `n` more bytes at the end of the socket's queue, for the cipher to fill.
  uint8_t* WireSpace(size_t n);
  // Wakes waiting writers and a paused reader once the output shrank.
  void OutputDrained();
  Task<void> ReadLoop();
  Task<void> WriteLoop();
  Task<void> KeepAlive();
  void Spawn(Task<void> task, const char* what);

  ConnectionOwner& owner_;
  StreamBudget& budget_;
  const ConnectionConfig config_;
  const Strand strand_;
  const bool initiator_;
  const PeerId remote_;
  const PublicKey remote_key_;
  const Multiaddr remote_addr_;
  std::atomic<bool> usable_{true};

  asio::ip::tcp::socket socket_;
  noise::Transport transport_;
  yamux::Session session_;
  Bytes early_data_;  // yamux bytes that came with the upgrade
  std::map<uint32_t, std::weak_ptr<StreamImpl>> streams_;
  std::vector<std::weak_ptr<StreamImpl>> drain_waiters_;
  WireBytes wire_out_;      // ciphertext queued for the socket
  WireBytes wire_sending_;  // ciphertext being written, from `sent_` on; keeps its capacity
  size_t sent_ = 0;
  bool blocked_ = false;    // the socket refused the last write
  Bytes plain_out_;     // session output on its way to the cipher; keeps its capacity
  bool started_ = false;
  bool writing_ = false;  // the write loop waits for the socket to take more
  bool closed_ = false;
  bool going_away_ = false;
  bool read_paused_ = false;
  bool ping_outstanding_ = false;
  uint32_t ping_seq_ = 0;
  asio::steady_timer keepalive_;
  asio::steady_timer close_timer_;
  asio::steady_timer read_resume_;
};

}  // namespace kestrune::p2p
