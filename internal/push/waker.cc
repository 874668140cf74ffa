#include "internal/push/waker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/push/notifier.h"
#include "internal/push/store.h"
#include "lib/log/log.h"

namespace kestrune::push {
namespace {

boost::asio::awaitable<void> WakeAll(Store& store, Notifier& notifier, boost::asio::thread_pool* blocking,
                                     std::string pubkey, std::vector<TokenRecord> tokens) {
  for (const auto& rec : tokens) {
    const std::chrono::milliseconds limit = Waker::kWakeLimit;
    std::string token = rec.token;
    Status st = co_await notifier.Wake(std::move(token), limit);
    if (st) {
      log::Printf("push: wake sent for {}", pubkey);
    } else if (st.error().Is(kErrTokenInvalid)) {
      log::Printf("push: token invalid for {} — removing", pubkey);
      if (blocking != nullptr) {
        auto forget = [&store, token = rec.token]() -> boost::asio::awaitable<Status> {
          co_return store.DeleteToken(token);
        };
        Status deleted = co_await boost::asio::co_spawn(*blocking, std::move(forget), boost::asio::use_awaitable);
        (void)deleted;
      } else {
        (void)store.DeleteToken(rec.token);
      }
    } else {
      log::Printf("push: wake FAILED for {}: {}", pubkey, st.error().Text());
    }
  }
}

}  // namespace

void Waker::Start(std::string pubkey) {
  // Most users reached here have no device registered: that answer is one
  // read transaction, cheap enough for the caller's thread, and only a wake
  // with tokens to try becomes a task.
  auto tokens = store_.ListByPubkey(pubkey);
  if (!tokens) {
    log::Printf("push: list tokens for {}: {}", pubkey, tokens.error().Text());
    return;
  }
  if (tokens->empty()) {
    log::Printf("push: no tokens for offline recipient {} — no wake sent", pubkey);
    return;
  }
  boost::asio::co_spawn(executor_, WakeAll(store_, notifier_, blocking_, std::move(pubkey), std::move(*tokens)),
                        boost::asio::detached);
}

}  // namespace kestrune::push
