#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS message" in
// local time, written whole to standard error and to every extra writer (the
// node adds its in-memory log ring). There are no levels. Never pass secrets.
namespace kestrune::log {

// Writes one line (without the timestamp; it is added here).
void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// A writer receives each complete formatted line, newline included.
using Writer = std::function<void(std::string_view)>;

// Adds a writer beside standard error. Call during start-up, before other
// threads log.
void AddWriter(Writer writer);

// Replaces standard error as the primary output (tests capture lines here).
// Passing an empty writer restores standard error.
void SetPrimaryWriter(Writer writer);

// Formats `message` the way Line writes it (timestamp, blank, message, "\n").
std::string FormatLine(std::string_view message);

// Quote returns `s` as a double-quoted string literal with escapes: \a \b \f
// \n \r \t \v \\ \", other control and non-printable characters as \xXX,
// \uXXXX or \UXXXXXXXX, and bytes that are not valid UTF-8 as \xXX.
std::string Quote(std::string_view s);

}  // namespace kestrune::log
