// docs/configuration.md against the programs' own tables: every option,
// config.yaml key and environment variable of the node and the wake gateway
// has a row with the code's default, and no row names what the code lacks.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/wakegate/settings.h"
#include "config/config.h"
#include "lib/sdnotify/notify.h"

namespace kestrune {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A cell as the code writes the value: backticks off, "none" for empty.
std::string Cell(std::string text) {
  if (text == "none") return "";
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') return text.substr(1, text.size() - 2);
  return text;
}

// The rows of the table under the "### <heading>" heading, each split into
// its cells.
Rows Table(const std::string& doc, const std::string& heading) {
  Rows rows;
  std::istringstream in(doc);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      inside = line == "### " + heading;
      continue;
    }
    if (!inside || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream row(line.substr(1));
    while (std::getline(row, cell, '|')) {
      const auto b = cell.find_first_not_of(' ');
      const auto e = cell.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : Cell(cell.substr(b, e - b + 1)));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

class ConfigurationDoc : public ::testing::Test {
 protected:
  const std::string doc_ = ReadText(std::filesystem::path(KESTRUNE_SOURCE_DIR) / "docs/configuration.md");
  // name -> the cells after it that the code knows (defaults, variables)
  std::map<std::string, std::vector<std::string>> Documented(const std::string& heading, size_t known_cells) {
    std::map<std::string, std::vector<std::string>> out;
    const Rows rows = Table(doc_, heading);
    EXPECT_FALSE(rows.empty()) << "no table under ### " << heading;
    for (const auto& r : rows) {
      EXPECT_GE(r.size(), known_cells + 3) << "row " << r[0] << ": every row has a meaning and an example too";
      EXPECT_FALSE(r.back().empty()) << "row " << r[0] << " has no example";
      EXPECT_TRUE(out.emplace(r[0], std::vector<std::string>(r.begin() + 1, r.begin() + 1 + known_cells)).second)
          << "row " << r[0] << " twice";
    }
    return out;
  }
};

TEST_F(ConfigurationDoc, NodeOptionsKeysAndVariables) {
  std::map<std::string, std::vector<std::string>> options;
  for (const auto& o : config::OptionTable()) options["-" + o.name] = {o.default_value};
  EXPECT_EQ(Documented("Node command-line options", 1), options);

  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& k : config::Keys()) keys[k.key] = {k.env, k.default_value};
  EXPECT_EQ(Documented("Node config.yaml keys", 2), keys);

  std::map<std::string, std::vector<std::string>> env{{std::string(config::kAdminTokenEnv), {""}}};
  for (auto v : sdnotify::kEnvVars) env[std::string(v)] = {""};
  EXPECT_EQ(Documented("Node environment variables", 1), env);
}

TEST_F(ConfigurationDoc, WakegateOptionsAndVariables) {
  const wakegate::Settings defaults;
  std::map<std::string, std::vector<std::string>> options;
  for (const auto& f : wakegate::Flags()) {
    const std::string value = f.text ? defaults.*(f.text) : std::to_string(defaults.*(f.number));
    options["-" + std::string(f.name)] = {f.env ? f.env : "", value};
  }
  EXPECT_EQ(Documented("Wakegate options", 2), options);

  std::map<std::string, std::vector<std::string>> env;
  for (auto v : sdnotify::kEnvVars) env[std::string(v)] = {""};
  EXPECT_EQ(Documented("Wakegate environment variables", 1), env);
}

// A variable read by name anywhere in the programs' code must be one of the
// documented ones: the tables above only know the variables that go through
// the option and key tables.
TEST_F(ConfigurationDoc, EveryVariableTheProgramsReadIsDocumented) {
  std::set<std::string> documented;
  for (const auto& heading : {"Node config.yaml keys", "Wakegate options"}) {
    for (const auto& r : Table(doc_, heading)) documented.insert(r[1]);
  }
  for (const auto& heading : {"Node environment variables", "Wakegate environment variables"}) {
    for (const auto& r : Table(doc_, heading)) documented.insert(r[0]);
  }
  const std::regex read(R"re((?:getenv|ProcessEnv)\("([A-Za-z0-9_]+)"\))re");
  int files = 0;
  for (const char* dir : {"cmd", "config", "internal", "lib"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(KESTRUNE_SOURCE_DIR) / dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.find("test") != std::string::npos) continue;
      if (!name.ends_with(".cc") && !name.ends_with(".h")) continue;
      ++files;
      const std::string text = ReadText(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) {
        EXPECT_TRUE(documented.contains((*it)[1].str())) << entry.path() << " reads " << (*it)[1].str();
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace kestrune
