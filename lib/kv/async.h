#pragma once

// Grouped updates for Asio coroutines: the caller's thread is not held while
// the group commit it joined is written and synced.

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "lib/kv/kv.h"

namespace kestrune::kv {
namespace detail {

template <class Fn, class Handler>
class AsioGroupCall final : public Db::GroupCall {
 public:
  AsioGroupCall(Fn fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  Status Run(Txn& txn) override { return fn_(txn); }

  void Done(Status result, std::exception_ptr thrown) noexcept override {
    // Never resumed here: the committer thread (or the caller, when the
    // database is closed) only hands the completion to the caller's executor.
    auto work = std::move(work_);
    boost::asio::post(work, [handler = std::move(handler_), result = std::move(result),
                             thrown = std::move(thrown)]() mutable { std::move(handler)(thrown, std::move(result)); });
  }

 private:
  Fn fn_;
  Handler handler_;
  decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                               boost::asio::execution::outstanding_work.tracked)) work_;
};

}  // namespace detail

// Db::UpdateGrouped without holding the caller's thread: `fn(Txn&) -> Status`
// joins the next group commit on the database's committer thread, with every
// rule of UpdateGrouped (its own nested transaction, run again when the map
// grows, failing alone, failing with its group). The completion, signature
// void(std::exception_ptr, Status), runs on the handler's associated
// executor once the commit holding the call is durable or has failed; with
// use_awaitable an exception `fn` threw is rethrown in the coroutine. `fn` is
// kept (and destroyed) on the committer thread until then, so it owns what
// it uses or refers to what outlives the wait.
template <class Fn, class CompletionToken>
auto AsyncUpdateGrouped(Db& db, Fn fn, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, Status)>(
      [&db](auto handler, Fn f) {
        using Call = detail::AsioGroupCall<Fn, decltype(handler)>;
        db.UpdateGroupedAsync(std::make_unique<Call>(std::move(f), std::move(handler)));
      },
      token, std::move(fn));
}

}  // namespace kestrune::kv
