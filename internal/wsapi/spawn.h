#pragma once

// Starting a coroutine whose failure must stay its own: an exception that
// escapes it (a parser throwing on hostile input, an allocation failure) is
// logged and ends that coroutine only, never the network thread running it.

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "lib/log/log.h"

namespace kestrune::wsapi {

// The completion that logs what escaped a coroutine. `what` names the task
// in the log line; it must outlive the coroutine (a string literal).
inline auto LogEscaped(std::string_view what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Printf("{}: unexpected error: {}", what, x.what());
    } catch (...) {
      log::Printf("{}: unexpected error", what);
    }
  };
}

// Runs the coroutine `make_coroutine()` returns.
template <class Executor, class F>
void SpawnLogged(const Executor& ex, std::string_view what, F&& make_coroutine) {
  boost::asio::co_spawn(ex, std::forward<F>(make_coroutine), LogEscaped(what));
}

// Runs a coroutine already made: its arguments live in its own frame only,
// not also in a callable kept beside it.
template <class Executor>
void SpawnLogged(const Executor& ex, std::string_view what, boost::asio::awaitable<void> coroutine) {
  boost::asio::co_spawn(ex, std::move(coroutine), LogEscaped(what));
}

}  // namespace kestrune::wsapi
