// The relay node: reads its configuration, prepares the storage directory
// and keys, opens its stores, starts its services, then waits for SIGINT or
// SIGTERM and shuts down in the reverse order of start-up.
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cmd/node/admin_deps.h"
#include "cmd/node/gossip_adapters.h"
#include "cmd/node/handle_directory.h"
#include "cmd/node/keys.h"
#include "cmd/node/process.h"
#include "cmd/node/turn_relay.h"
#include "config/config.h"
#include "internal/adminapi/server.h"
#include "internal/backup/store.h"
#include "internal/banlist/store.h"
#include "internal/channels/store.h"
#include "internal/channelsubs/store.h"
#include "internal/comments/store.h"
#include "internal/dht/node.h"
#include "internal/federation/federation.h"
#include "internal/fedpeers/manager.h"
#include "internal/groups/store.h"
#include "internal/handles/republisher.h"
#include "internal/handles/store.h"
#include "internal/homenode/store.h"
#include "internal/identity/record.h"
#include "internal/identity/registry.h"
#include "internal/identity/store.h"
#include "internal/invites/store.h"
#include "internal/pairing/store.h"
#include "internal/logbuf/ring.h"
#include "internal/posts/store.h"
#include "internal/prekeys/store.h"
#include "internal/media/store.h"
#include "internal/push/notifier.h"
#include "internal/push/store.h"
#include "internal/push/waker.h"
#include "internal/presence/presence.h"
#include "internal/revocations/store.h"
#include "internal/router/router.h"
#include "internal/sfu/manager.h"
#include "internal/turn/server.h"
#include "internal/wsapi/server.h"
#include "internal/wsapi/used_token_cache.h"
#include "internal/wsapi/validate_send_message.h"
#include "kestrune/version.h"
#include "lib/base/encoding.h"
#include "lib/base/file.h"
#include "lib/base/periodic.h"
#include "lib/kv/space_guard.h"
#include "lib/limits/descriptors.h"
#include "lib/log/log.h"
#include "lib/sdnotify/notify.h"
#include "lib/sdnotify/watchdog.h"

namespace kestrune::node {
namespace {

// Logs the message and ends the process at once with status 1; nothing that
// is already open is closed. The line is waited for: _Exit would drop what
// the logger has not written to standard error yet.
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  log::Printf(format, std::forward<Args>(args)...);
  log::Flush();
  std::_Exit(1);
}

using namespace std::chrono_literals;

constexpr auto kMailboxPurgeInterval = 6h;
constexpr auto kInviteJanitorInterval = 1h;
constexpr auto kHandleRepublishInterval = 12h;
constexpr int64_t kRetentionSeconds = 30 * 24 * 3600;
// How stale the disk guard's figures may get; writes admitted meanwhile are
// counted against them.
constexpr auto kSpaceRefreshInterval = 1s;
// Store calls that wait for the disk: the other stores' commits and the
// mailbox listing on connect. Mailbox writes and acknowledgements from
// coroutines hold none of these: the mailbox's committer thread completes
// them, so its groups are not bounded by this count.
constexpr int kBlockingThreads = 64;
// At shutdown, how long requests in progress and sessions may take to end
// before the stores close under them.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

int Run(int argc, char** argv) {
  // Termination signals are taken synchronously after start-up (sigwait), so
  // block them before any thread exists; every thread inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  signal(SIGPIPE, SIG_IGN);
  TuneAllocator();
  RaiseOpenFileLimit();

  // Log ring beside standard error.
  static logbuf::Ring ring(1000);
  log::AddWriter([](std::string_view line) { ring.Write(line); });

  // Options and the admin token.
  const char* program = argc > 0 ? argv[0] : "node";
  auto parsed = config::ParseArgs(std::span<const char* const>(argv + (argc > 0 ? 1 : 0),
                                                               static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
  switch (parsed.action) {
    case config::ParsedArgs::Action::kHelp:
      std::fputs(config::Usage(program).c_str(), stderr);
      return 0;
    case config::ParsedArgs::Action::kVersion:
      std::printf("kestrune node %s\n", kVersion);
      return 0;
    case config::ParsedArgs::Action::kBadUsage:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), config::Usage(program).c_str());
      return 2;
    case config::ParsedArgs::Action::kRun:
      break;
  }
  const config::Options& opts = parsed.options;
  // The open-file limit, split so that no kind of party can take what the
  // others need (a flood of call sockets or idle clients must not stop a
  // new client, a peer or the health probe).
  const limits::DescriptorBudget fds = limits::SplitDescriptors(
      limits::OpenFileLimit(),
      {.turn_relay_ports = static_cast<size_t>(std::max<int64_t>(opts.turn_max_port - opts.turn_min_port + 1, 0)),
       .sfu_participants = static_cast<size_t>(std::max<int64_t>(opts.sfu_max_participants, 0))});
  const std::string admin_token = config::ProcessEnv(std::string(config::kAdminTokenEnv)).value_or("");

  // Configuration.
  auto loaded = opts.config_file.empty() ? config::Load() : config::Load(config::ProcessEnv, opts.config_file, true);
  if (!loaded) Fatal("config: {}", loaded.error().Text());
  const config::Config cfg = std::move(*loaded);
  auto turn_allow_peers = turnserver::ParsePeerRanges(opts.turn_allow_peers);
  if (!turn_allow_peers) Fatal("-turn-allow-peers: {}", turn_allow_peers.error().Text());

  const Clock& clock = SystemClock::Instance();
  const int64_t start_unix = clock.UnixSeconds();

  // The root cancellation, signalled last at shutdown.
  std::stop_source root;
  Closers closers;

  if (sodium_init() < 0) Fatal("sodium: init failed");
  log::Printf("descriptor budget: {}", fds.Describe());

  // Storage directory.
  if (auto st = MkdirAll(cfg.storage_path, 0700); !st) Fatal("mkdir storage: {}", st.error().Text());

  // Peer-to-peer identity.
  auto p2p_key = LoadOrCreateLibp2pKey(JoinPath(cfg.storage_path, "libp2p_ed25519.key"));
  if (!p2p_key) Fatal("libp2p key: {}", p2p_key.error().Text());

  // Peer-to-peer host and its DHT; user records must pass the registry's
  // verification.
  std::vector<dht::Option> dht_options;
  dht_options.push_back(dht::WithIdentity(std::move(*p2p_key)));
  dht_options.push_back(dht::WithMaxConnections(fds.p2p));
  dht_options.push_back([max = static_cast<size_t>(opts.dht_max_providers)](dht::NodeConfig& c) {
    c.tune_dht = [max](kad::Config& k) { k.max_providers = max; };
  });
  auto dht_node = dht::Node::New(static_cast<int>(cfg.port + 1), identity::VerifyRecord, dht_options);
  if (!dht_node) Fatal("dht: {}", dht_node.error().Text());
  closers.Add("close dht node", [n = dht_node->get()] { (void)n->Close(); });
  log::Printf("DHT node id: {}", (*dht_node)->ID());

  // Gossip shares the DHT host.
  if (opts.gossip_port != 0) {
    log::Printf("--gossip-port {} ignored: gossip reuses the DHT host (port {})", opts.gossip_port, cfg.port + 1);
  }

  // The disk: every database is watched, and writes that add data are
  // refused ("storage_full") before a volume holding one falls under the
  // reserve or the databases pass their budget. The figures are measured
  // once a second, off the paths that ask.
  auto mib = [](int64_t n) { return std::min<uint64_t>(static_cast<uint64_t>(n), uint64_t{1} << 43) << 20; };
  kv::SpaceGuard space_guard({.reserve_bytes = mib(opts.storage_reserve_mb), .budget_bytes = mib(opts.db_budget_mb)});
  kv::Options db_options;
  db_options.space = &space_guard;

  // A pool for work that waits on the disk (store commits), so network
  // threads never do.
  boost::asio::thread_pool blocking(kBlockingThreads);

  // The user directory, re-seeded into the DHT from its durable copy.
  identity::Registry registry(dht_node->get());
  auto user_db = kv::Db::Open(opts.user_db, db_options);
  if (!user_db) Fatal("user db: {}", user_db.error().Text());
  auto user_store = identity::Store::New(std::move(*user_db));
  if (!user_store) Fatal("user store: {}", user_store.error().Text());
  closers.Add("close user db", [s = user_store->get()] { (void)s->Close(); });
  registry.SetStore(user_store->get(), &blocking);
  (*dht_node)->Host().RunBlocking([&registry]() -> p2p::Task<void> {
    Status st = co_await registry.RepublishAll();
    if (!st) log::Printf("registry re-seed: {}", st.error().Text());
  });

  // TURN secret.
  auto turn_secret = LoadOrCreateTurnSecret(JoinPath(cfg.storage_path, "turn_auth_secret"));
  if (!turn_secret) Fatal("turn secret: {}", turn_secret.error().Text());

  // Home mailbox and its purge job.
  auto mailbox = homenode::Store::Open(cfg.storage_path + "/messages.db", db_options);
  if (!mailbox) Fatal("store: {}", mailbox.error().Text());
  closers.Add("close mailbox", [m = mailbox->get()] { (void)m->Close(); });
  PeriodicJob mailbox_purge(clock, kMailboxPurgeInterval, [m = mailbox->get(), &clock] {
    if (auto st = m->PurgeExpired(clock.UnixSeconds() - kRetentionSeconds); !st) {
      log::Printf("homenode purge expired: {}", st.error().Text());
    }
  });

  // Prekey bundles.
  auto prekey_store = prekeys::Store::Open(cfg.storage_path + "/prekeys.db", clock, db_options);
  if (!prekey_store) Fatal("prekeys.NewStore: {}", prekey_store.error().Text());
  closers.Add("close prekey store", [s = prekey_store->get()] { (void)s->Close(); });

  // Node signing key.
  auto signer = LoadOrCreateNodeSigner(JoinPath(cfg.storage_path, "node_ed25519.key"));
  if (!signer) Fatal("node signer: {}", signer.error().Text());
  log::Printf("node signer pubkey: {}", Base64UrlEncode(signer->public_key));

  // Invites (claim receipts signed with the node key) and revocations.
  auto invite_store = invites::Store::Open(cfg.storage_path + "/invites.db", signer->private_key, clock, db_options);
  if (!invite_store) Fatal("invites: {}", invite_store.error().Text());
  closers.Add("close invite store", [s = invite_store->get()] { (void)s->Close(); });
  auto revocation_store = revocations::Store::Open(cfg.storage_path + "/revocations.db", db_options);
  if (!revocation_store) Fatal("revocations: {}", revocation_store.error().Text());
  closers.Add("close revocation store", [s = revocation_store->get()] { (void)s->Close(); });

  // Encrypted backups: waits for the file lock as long as it takes.
  kv::Options no_lock_limit = db_options;
  no_lock_limit.lock_wait = std::nullopt;
  auto backup_db = kv::Db::Open(cfg.storage_path + "/backup.db", no_lock_limit);
  if (!backup_db) Fatal("backup db: {}", backup_db.error().Text());
  closers.Add("close backup db", [d = backup_db->get()] { d->Close(); });
  auto backup_store = backup::Store::New(**backup_db);
  if (!backup_store) Fatal("backup store: {}", backup_store.error().Text());

  // Push tokens, and the wake notifier that uses them: the wake gateway
  // when one is configured, otherwise wakes that send nothing.
  auto push_db = kv::Db::Open(opts.push_db, db_options);
  if (!push_db) Fatal("open push db: {}", push_db.error().Text());
  closers.Add("close push db", [d = push_db->get()] { d->Close(); });
  auto push_store = push::Store::New(**push_db);
  if (!push_store) Fatal("init push store: {}", push_store.error().Text());
  std::unique_ptr<push::Notifier> notifier;
  if (!opts.wakegate_url.empty()) {
    notifier = std::make_unique<push::HttpNotifier>(opts.wakegate_url, signer->private_key, clock);
  } else {
    notifier = std::make_unique<push::NoopNotifier>();
  }

  // Media blobs, charged against a per-uploader quota.
  auto media_db = kv::Db::Open(opts.media_db, db_options);
  if (!media_db) Fatal("open media db: {}", media_db.error().Text());
  closers.Add("close media db", [d = media_db->get()] { d->Close(); });
  auto media_store = media::Store::New(**media_db, media::kDefaultLimit);
  if (!media_store) Fatal("init media store: {}", media_store.error().Text());

  // Group state, in a database of its own.
  kv::Options one_second = db_options;
  one_second.lock_wait = std::chrono::seconds(1);
  auto group_db = kv::Db::Open(opts.group_db, one_second);
  if (!group_db) Fatal("open group db: {}", group_db.error().Text());
  closers.Add("close group db", [d = group_db->get()] { d->Close(); });
  auto group_store = groups::Store::New(**group_db);
  if (!group_store) Fatal("init group store: {}", group_store.error().Text());

  // Channels: state, posts, comments and subscriptions share one database.
  auto channel_db = kv::Db::Open(opts.channel_db, one_second);
  if (!channel_db) Fatal("open channel db: {}", channel_db.error().Text());
  closers.Add("close channel db", [d = channel_db->get()] { d->Close(); });
  auto channel_store = channels::Store::New(**channel_db);
  if (!channel_store) Fatal("init channel store: {}", channel_store.error().Text());
  auto post_store = posts::Store::New(**channel_db, **channel_store, posts::kMaxPerChannel);
  if (!post_store) Fatal("init post store: {}", post_store.error().Text());
  auto comment_store = comments::Store::New(**channel_db, **channel_store, **post_store);
  if (!comment_store) Fatal("init comment store: {}", comment_store.error().Text());
  auto subs_store = channelsubs::Store::New(**channel_db, clock);
  if (!subs_store) Fatal("init channelsubs store: {}", subs_store.error().Text());
  auto handle_store = handles::ChannelHandleStore::New(**channel_db);
  if (!handle_store) Fatal("init handle store: {}", handle_store.error().Text());

  // Channel handles and the directory's user records go back into the DHT
  // at start and twice a day; handles of channels nobody here follows are
  // left to expire.
  handles::Republisher::Deps republish;
  republish.handles = handle_store->get();
  republish.count_channel = [s = subs_store->get()](std::string_view channel_id) {
    return s->CountChannel(channel_id);
  };
  republish.put = [n = dht_node->get()](const std::string& key, const Bytes& value, handles::Republisher::Timeout t) {
    Status out = Ok();
    n->Host().RunBlocking([&]() -> p2p::Task<void> {
      std::string k = key;
      Bytes v = value;
      out = co_await n->PutValue(std::move(k), std::move(v), t);
    });
    return out;
  };
  republish.republish_users = [&registry, n = dht_node->get()](handles::Republisher::Timeout t) {
    Status out = Ok();
    n->Host().RunBlocking([&]() -> p2p::Task<void> { out = co_await registry.RepublishAll(t); });
    return out;
  };
  handles::Republisher republisher(std::move(republish), kHandleRepublishInterval, clock);
  republisher.Start();
  closers.Add("stop handle republisher", [&republisher] { republisher.Stop(); });

  // First-contact checks.
  wsapi::UsedTokenCache token_cache(300000, clock);
  wsapi::ValidatorDeps validator;
  validator.node_pub = signer->public_key;
  validator.token_cache = &token_cache;
  validator.revocations = revocation_store->get();
  validator.clock = &clock;
  wsapi::VerifiedReceipts verified_receipts;
  validator.verified_receipts = &verified_receipts;

  // Network threads (run once everything is set up).
  boost::asio::io_context io;

  // Router with the mailbox behind it; what it stores for an offline user
  // wakes the user's devices.
  router::Router router(clock);
  router.SetBlocking(&blocking);
  router.SetStore([m = mailbox->get()](const protocol::Envelope& env, bool is_request) {
    return m->Put(env, is_request);
  });
  router.SetStoreAsync([m = mailbox->get()](const protocol::Envelope& env, bool is_request) {
    return m->PutAsync(env, is_request);
  });
  router.SetHandBackStore([m = mailbox->get()](const protocol::Envelope& env, bool is_request) {
    return m->PutAcknowledged(env, is_request);
  });
  push::Waker waker(**push_store, *notifier, io.get_executor(), &blocking);
  router.SetPush([&waker](const std::string& pubkey) { waker.Start(pubkey); });

  // Presence: every connected key is announced, and every user registered
  // here names this node a home; both again every 30 minutes.
  presence::Provider presence_provider(dht_node->get(), clock);
  router.SetPresence(&presence_provider);
  presence_provider.Start();
  registry.SetHomeAdvertiser([&presence_provider](const std::string& key) { presence_provider.AdvertiseHome(key); });
  presence_provider.StartHome([s = user_store->get()] {
    std::vector<std::string> keys;
    if (auto records = s->List()) {
      for (const auto& r : *records) keys.push_back(r.pubkey);
    }
    return keys;
  });
  closers.Add("stop presence", [&presence_provider] { presence_provider.Stop(); });

  // This node's own peer address: the home it writes into the records
  // registered here.
  const std::string own_addr =
      fmt::format("/ip4/{}/tcp/{}/p2p/{}", opts.public_host, cfg.port + 1, (*dht_node)->ID());
  registry.SetHomeNodeAddr(own_addr);

  // Federation: envelopes for users not connected here go to the node they
  // are connected to, else to their home nodes; copies a home did not take
  // wait in the durable queue and are retried every 30 s for 7 days.
  auto fedqueue_db = kv::Db::Open(opts.fedqueue_db, db_options);
  if (!fedqueue_db) Fatal("fedqueue db: {}", fedqueue_db.error().Text());
  auto fedqueue = federation::Queue::New(std::move(*fedqueue_db));
  if (!fedqueue) Fatal("fedqueue: {}", fedqueue.error().Text());
  closers.Add("close fedqueue db", [q = fedqueue->get()] { q->Close(); });
  p2p::Host& p2p_host = (*dht_node)->Host();
  federation::Options fed_options;
  fed_options.host = &p2p_host;
  fed_options.resolver = [&registry](std::string pubkey) {
    return registry.LookupByPubKey(std::move(pubkey), std::chrono::seconds(10));
  };
  fed_options.queue = fedqueue->get();
  fed_options.self_addr = own_addr;
  auto route_local = [&router](const protocol::Envelope& env, bool is_request) {
    return router.RouteLocalAsync(env, is_request);
  };
  fed_options.route_local = route_local;
  fed_options.presence = [&presence_provider](std::string key) { return presence_provider.FindHosts(std::move(key)); };
  fed_options.only_self_known = [&presence_provider](const std::string& key) {
    return presence_provider.OnlySelfKnown(key);
  };
  fed_options.blocking = &blocking;
  fed_options.clock = &clock;
  federation::Federation fed(std::move(fed_options));
  // What other nodes hand over gets the checks of a client's send that do
  // not need the sending node's state, within a byte budget and hourly caps.
  static_assert(wsapi::kMaxDeliverFrame == federation::kMaxFrame);
  federation::DeliverLimits deliver_limits;
  deliver_limits.inflight_bytes = static_cast<size_t>(opts.deliver_inflight_mb) << 20;
  deliver_limits.requests_per_hour = static_cast<uint32_t>(opts.deliver_requests_per_hour);
  deliver_limits.contacts_per_hour = static_cast<uint32_t>(opts.deliver_contacts_per_hour);
  deliver_limits.check = wsapi::CheckRelayedEnvelope;
  deliver_limits.clock = &clock;
  federation::RegisterDeliverHandler(
      p2p_host,
      federation::LocalRouting{route_local,
                               [&router](const protocol::Envelope& env) { return router.DeliverIfOnline(env); }},
      std::move(deliver_limits));
  fed.SetHomes([&presence_provider](std::string key) { return presence_provider.FindHomes(std::move(key)); },
               p2p_host.ID());
  router.SetFederation(&fed);
  fed.StartRetrier(federation::kRetryInterval, federation::kMaxQueueAge);
  closers.Add("stop federation", [&fed] { fed.Stop(); });

  // Channel gossip on the same host: documents received from other nodes go
  // through the channel stores like client publications; catch-up requests
  // are answered from them. Its receive tasks stop before the stores close.
  const ChannelStores channel_stores{channel_store->get(), post_store->get(), comment_store->get(),
                                     subs_store->get()};
  GossipHandlerAdapter gossip_handler(channel_stores, &router, blocking, clock);
  auto gossip_host = gossip::Host::New(p2p_host, &(*dht_node)->DHT(), gossip_handler);
  if (!gossip_host) Fatal("init gossip host: {}", gossip_host.error().Text());
  GossipCatchupSource catchup_source(channel_stores, blocking);
  (*gossip_host)->SetCatchupSource(&catchup_source);
  closers.Add("stop gossip host", [g = gossip_host->get()] { g->Close(); });
  GatewayGossip gateway_gossip(**gossip_host);

  // Bootstrap peers: the routing table fills from these connections.
  if (!opts.bootstrap_peers.empty()) {
    std::vector<p2p::Multiaddr> bootstrap;
    for (const auto& text : opts.bootstrap_peers) {
      auto addr = p2p::Multiaddr::Parse(text);
      if (!addr) {
        log::Printf("bootstrap-peer: bad multiaddr {}: {}", log::Quote(text), addr.error().Text());
        continue;
      }
      bootstrap.push_back(std::move(*addr));
    }
    p2p_host.RunBlocking([g = gossip_host->get(), &bootstrap]() -> p2p::Task<void> {
      Status st = co_await g->Bootstrap(std::move(bootstrap));
      if (!st) log::Printf("gossip bootstrap: {}", st.error().Text());
    });
  }

  // Federation neighbours: the operator's list, announced to every 30 s.
  auto neighbor_db = kv::Db::Open(opts.neighbor_db, db_options);
  if (!neighbor_db) Fatal("open neighbor db: {}", neighbor_db.error().Text());
  closers.Add("close neighbor db", [d = neighbor_db->get()] { d->Close(); });
  auto neighbor_store = fedpeers::Store::New(**neighbor_db);
  if (!neighbor_store) Fatal("init neighbor store: {}", neighbor_store.error().Text());
  fedpeers::Manager neighbors(p2p_host, **neighbor_store, (*dht_node)->ID(), {own_addr}, clock, &blocking);
  neighbors.Start();
  closers.Add("stop neighbor manager", [&neighbors] { neighbors.Stop(); });

  // Pairing sessions live in memory, five minutes at most; the janitor
  // drops the ones nobody touches.
  pairing::Store pairing_store(pairing::kSessionTtl, clock);
  auto pairing_janitor = pairing::StartJanitor(pairing_store, clock);
  closers.Add("stop pairing janitor", [&pairing_janitor] { pairing_janitor->Stop(); });

  // Invite janitor.
  auto invite_janitor = std::make_unique<PeriodicJob>(clock, kInviteJanitorInterval, [s = invite_store->get()] {
    if (auto st = s->Janitor(); !st) log::Printf("invites janitor: {}", st.error().Text());
  });
  closers.Add("stop invite janitor", [&invite_janitor] { invite_janitor->Stop(); });

  // TURN relay on Port+2. Credentials are issued for its URL even when the
  // relay itself could not start.
  const std::string turn_url = fmt::format("turn:{}:{}", opts.public_host, cfg.port + 2);
  turn::ServerOptions turn_options =
      TurnRelayOptions(opts, cfg.port, *turn_secret, std::move(*turn_allow_peers), fds.turn);
  // Clients may reach their call's sockets through the relay; the SFU is
  // made with the gateway, below.
  std::atomic<sfu::Manager*> call_sockets{nullptr};
  turn_options.open_own_port = [&call_sockets](uint16_t port) {
    const sfu::Manager* sfu = call_sockets.load(std::memory_order_acquire);
    return sfu != nullptr && sfu->HoldsPort(port);
  };
  turn_options.clock = &clock;
  std::unique_ptr<turn::Server> turn_relay;
  if (auto started = turn::Server::New(io, std::move(turn_options)); !started) {
    log::Printf("TURN server warning: {} (continuing without TURN)", started.error().Text());
  } else {
    turn_relay = std::move(*started);
    closers.Add("close turn server", [&turn_relay] { (void)turn_relay->Close(); });
    log::Printf("TURN server listening on :{} (url={})", cfg.port + 2, turn_url);
  }

  // The ban list, asked at every authentication.
  auto ban_db = kv::Db::Open(opts.ban_db, db_options);
  if (!ban_db) Fatal("open ban db: {}", ban_db.error().Text());
  closers.Add("close ban db", [d = ban_db->get()] { d->Close(); });
  auto ban_store = banlist::Store::New(**ban_db, clock);
  if (!ban_store) Fatal("init ban store: {}", ban_store.error().Text());

  // The client API.
  wsapi::ServerConfig ws_config;
  ws_config.router = &router;
  ws_config.store = mailbox->get();
  ws_config.invites = invite_store->get();
  ws_config.revocations = revocation_store->get();
  ws_config.registry = &registry;
  ws_config.prekeys = prekey_store->get();
  ws_config.backup = backup_store->get();
  ws_config.pairing = &pairing_store;
  ws_config.push = push_store->get();
  ws_config.media = media_store->get();
  ws_config.is_banned = [b = ban_store->get()](const std::string& key) { return b->IsBanned(key); };
  ws_config.validator = &validator;
  ws_config.groups = group_store->get();
  ws_config.channels = channel_store->get();
  ws_config.posts = post_store->get();
  ws_config.comments = comment_store->get();
  ws_config.subs = subs_store->get();
  ws_config.gossip = &gateway_gossip;
  ws_config.handles = handle_store->get();
  DhtHandleDirectory handle_directory(**dht_node);
  ws_config.directory = &handle_directory;
  ws_config.clock = &clock;
  ws_config.turn_secret = *turn_secret;
  ws_config.turn_url = turn_url;
  ws_config.public_host = opts.public_host;
  ws_config.max_connections = fds.clients;
  ws_config.sfu_max_participants = fds.sfu;
  wsapi::Server ws_server(io, blocking, std::move(ws_config));
  call_sockets.store(ws_server.Sfu(), std::memory_order_release);

  // Media purge: blobs older than 30 days go every 6 hours.
  auto media_purge = media::StartPurge(**media_store, clock);
  closers.Add("stop media purge", [&media_purge] { media_purge->Stop(); });

  // The disk guard's figures, measured again every second; when the node
  // starts or stops refusing new data, one line says why.
  auto refresh_space = [&space_guard, full = std::string()]() mutable {
    std::string now = space_guard.Refresh();
    if (now.empty() == full.empty()) return;
    if (now.empty()) {
      log::Line("storage: room for new data again");
    } else {
      log::Printf("storage full, refusing writes that add data: {}", now);
    }
    full = std::move(now);
  };
  refresh_space();
  PeriodicJob space_refresh(clock, kSpaceRefreshInterval, refresh_space);
  closers.Add("stop storage refresh", [&space_refresh] { space_refresh.Stop(); });

  // Serve it.
  log::Printf("WebSocket API listening on :{}", cfg.port);
  std::string ready_status = fmt::format("WebSocket API on :{}", cfg.port);
  if (auto st = ws_server.Listen(cfg.port); !st) {
    log::Printf("http: {}", st.error().Text());
    ready_status = fmt::format("WebSocket API not listening: {}", st.error().Text());
  } else {
    ws_server.Serve();
  }
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> network_threads;
  const unsigned n_threads = std::max(2u, UsableCores());
  for (unsigned i = 0; i < n_threads; ++i) network_threads.emplace_back([&io] { RunLogged(io, "network thread"); });

  // Admin API and console.
  std::unique_ptr<AdminDeps> admin_deps;
  std::unique_ptr<adminapi::Server> admin_server;
  if (!admin_token.empty() && !opts.admin_addr.empty()) {
    AdminSources src;
    src.router = &router;
    src.dht = dht_node->get();
    src.media = media_store->get();
    src.bans = ban_store->get();
    src.neighbors = &neighbors;
    src.users = user_store->get();
    src.channels = channel_store->get();
    src.posts = post_store->get();
    src.comments = comment_store->get();
    src.subs = subs_store->get();
    src.mailbox = mailbox->get();
    src.ring = &ring;
    src.gossip = gossip_host->get();
    src.turn = turn_relay.get();
    src.gateway = &ws_server;
    // What /healthz checks: every store open, the client listener accepting.
    src.health.AddStore("mailbox", [s = mailbox->get()] { return s->IsOpen(); });
    src.health.AddStore("users", [s = user_store->get()] { return s->IsOpen(); });
    src.health.AddStore("prekeys", [s = prekey_store->get()] { return s->IsOpen(); });
    src.health.AddStore("invites", [s = invite_store->get()] { return s->IsOpen(); });
    src.health.AddStore("revocations", [s = revocation_store->get()] { return s->IsOpen(); });
    src.health.AddStore("federation queue", [s = fedqueue->get()] { return s->IsOpen(); });
    for (const auto& [name, db] : {std::pair<const char*, kv::Db*>{"backup", backup_db->get()},
                                   {"push", push_db->get()},
                                   {"media", media_db->get()},
                                   {"groups", group_db->get()},
                                   {"channels", channel_db->get()},
                                   {"neighbors", neighbor_db->get()},
                                   {"bans", ban_db->get()}}) {
      src.health.AddStore(name, [db = db] { return db->IsOpen(); });
    }
    src.health.Add("websocket listener", "not serving", [&ws_server] { return ws_server.Serving(); });
    src.media_limit = cfg.storage_gb * (int64_t{1} << 30);
    src.start_unix = start_unix;
    src.version = "dev";
    src.db_paths = {{"users", opts.user_db},   {"channels", opts.channel_db}, {"media", opts.media_db},
                    {"groups", opts.group_db}, {"push", opts.push_db},        {"bans", opts.ban_db},
                    {"neighbors", opts.neighbor_db}};
    src.counters = {
        {"users", [s = user_store->get()] { return s->Count(); }},
        {"channels", [s = channel_store->get()] { return s->Count(); }},
        {"media", [s = media_store->get()]() -> Result<uint64_t> { return s->Count(); }},
        {"bans", [s = ban_store->get()] { return s->Count(); }},
        {"neighbors", [s = neighbor_store->get()] { return s->Count(); }},
    };
    admin_deps = std::make_unique<AdminDeps>(std::move(src));
    admin_server = std::make_unique<adminapi::Server>(io, blocking, admin_token, *admin_deps, fds.admin);
    admin_server->ListenAndServe(opts.admin_addr);
  } else {
    log::Line("admin UI disabled (no ADMIN_TOKEN)");
  }

  // Every listener is bound (the libp2p host, TURN, the client and admin
  // servers): tell the service manager, which then expects the watchdog's
  // pings from the network threads.
  sdnotify::Notifier service_manager;
  if (auto opened = sdnotify::Notifier::FromEnvironment(); !opened) {
    log::Printf("service notification disabled: {}", opened.error().Text());
  } else {
    service_manager = std::move(*opened);
  }
  if (auto st = service_manager.Send("READY=1\nSTATUS=" + ready_status); !st) log::Printf("{}", st.error().Text());
  sdnotify::Watchdog watchdog(io, service_manager);

  // Wait for the first termination signal; later ones stay blocked and
  // pending, so a second signal cannot cut the shutdown short.
  int sig = 0;
  while (sigwait(&term, &sig) != 0) {
  }
  (void)service_manager.Send("STOPPING=1");
  log::Line("shutting down...");
  ws_server.Shutdown(kShutdownGrace);
  closers.RunAll();
  root.request_stop();
  // Sessions and other tasks may still run; end without running static
  // destructors underneath them, once the log lines so far are out.
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace kestrune::node

int main(int argc, char** argv) { return kestrune::node::Run(argc, argv); }
