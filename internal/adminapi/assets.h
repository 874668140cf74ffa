#pragma once

// The admin console's files, compiled into the node (generated from the
// files under dist/ at build time).

#include <span>
#include <string_view>

namespace kestrune::adminapi {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/…"
  std::string_view content_type;  // by the file's extension
  std::string_view body;
};

std::span<const Asset> ConsoleAssets();

}  // namespace kestrune::adminapi
