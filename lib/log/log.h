#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS message" in
// local time, written whole to standard error and to every extra writer (the
// node adds its in-memory log ring). There are no levels. Never pass secrets.
//
// Extra writers are called by Line itself, in order, under a short lock.
// Standard error (or the primary writer) is written by one background thread
// from a bounded queue, so a slow reader of standard error never stalls the
// callers; when the queue is full, lines for standard error are dropped and a
// line "N log lines dropped" follows once the thread catches up. All outputs
// see the lines in one order.
namespace kestrune::log {

// Writes one line (without the timestamp; it is added here).
void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// A writer receives each complete formatted line, newline included.
using Writer = std::function<void(std::string_view)>;

// Waits until every line logged so far has been written to standard error
// (or the primary writer), at most `limit`; false if that did not happen.
// Call it before ending the process with _Exit. (Returning from main or
// calling exit() flushes too.)
bool Flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Adds a writer beside standard error. Call during start-up, before other
// threads log.
void AddWriter(Writer writer);

// Replaces standard error as the primary output (tests capture lines here).
// Passing an empty writer restores standard error. Waits until the old writer
// has written every line logged before, and never calls it afterwards.
void SetPrimaryWriter(Writer writer);

// Formats `message` the way Line writes it (timestamp, blank, message, "\n").
std::string FormatLine(std::string_view message);

// Quote returns `s` as a double-quoted string literal with escapes: \a \b \f
// \n \r \t \v \\ \", other control and non-printable characters as \xXX,
// \uXXXX or \UXXXXXXXX, and bytes that are not valid UTF-8 as \xXX.
std::string Quote(std::string_view s);

}  // namespace kestrune::log
