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

// `what` names the task in the log line; it must outlive the coroutine (a
// string literal).
template <class Executor, class F>
void SpawnLogged(const Executor& ex, std::string_view what, F&& make_coroutine) {
  boost::asio::co_spawn(ex, std::forward<F>(make_coroutine), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Printf("{}: unexpected error: {}", what, x.what());
    } catch (...) {
      log::Printf("{}: unexpected error", what);
    }
  });
}

}  // namespace kestrune::wsapi
