#pragma once

// The parts /healthz asks about: each a name and a cheap check, the
// problem reported as "<name> <failure>" ("mailbox store closed").

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::adminapi {

class HealthCheck {
 public:
  // `ok` is called on every /healthz request from the blocking pool; it
  // must not wait for the disk.
  void Add(std::string name, std::string failure, std::function<bool()> ok) {
    parts_.push_back({std::move(name), std::move(failure), std::move(ok)});
  }
  // A store whose environment is closed (or closing).
  void AddStore(std::string name, std::function<bool()> is_open) {
    Add(std::move(name) + " store", "closed", std::move(is_open));
  }

  std::vector<std::string> Problems() const {
    std::vector<std::string> out;
    for (const auto& p : parts_) {
      if (!p.ok()) out.push_back(p.name + " " + p.failure);
    }
    return out;
  }

 private:
  struct Part {
    std::string name, failure;
    std::function<bool()> ok;
  };
  std::vector<Part> parts_;
};

}  // namespace kestrune::adminapi
