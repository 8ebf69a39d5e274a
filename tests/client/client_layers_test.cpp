// probe_client's folders follow the data (docs/design.md): each stage includes only the stages it
// reaches going down, so that a reader follows a line from the socket to the screen by the tree.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe_paths.h"

namespace {

namespace fs = std::filesystem;

const fs::path client_root = fs::path(probe_source_dir) / "tools" / "probe_client";

// The stage a file or an include belongs to: the first folder, or sinks/ with its own.
std::string stage_of(const std::string& relative) {
  const size_t slash = relative.find('/');
  if (slash == std::string::npos) return "";
  const std::string top = relative.substr(0, slash);
  if (top != "sinks") return top;
  const size_t next = relative.find('/', slash + 1);
  return next == std::string::npos ? top : relative.substr(0, next);
}

const std::set<std::string> below_sinks = {"common", "link", "receive", "sinks/bmode"};

std::set<std::string> with(std::set<std::string> stages, std::initializer_list<std::string> more) {
  stages.insert(more);
  return stages;
}

// What each stage may include besides itself. The recording hands its finished lines.npy to the
// DICOM writer, which reads it back with the recording's .npy reader.
const std::map<std::string, std::set<std::string>> allowed = {
    {"common", {}},
    {"link", {"common"}},
    {"receive", {"common", "link"}},
    {"sinks/bmode", {"common", "link"}},
    {"sinks/arrays", below_sinks},
    {"sinks/igtl", below_sinks},
    {"sinks/dicom", with(below_sinks, {"sinks/recording"})},
    {"sinks/recording", with(below_sinks, {"sinks/dicom"})},
    {"view", with(below_sinks, {"sinks/recording", "sinks/dicom", "sinks/igtl"})},
    {"cli", with(below_sinks, {"sinks/recording", "sinks/dicom", "sinks/igtl", "sinks/arrays", "view"})},
    {"python", with(below_sinks, {"sinks/recording", "sinks/dicom", "sinks/igtl", "sinks/arrays", "view", "cli"})},
};

struct include_line {
  std::string file;
  std::string included;
};

std::vector<include_line> includes_of_the_tool() {
  std::vector<include_line> found;
  const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  for (const auto& entry : fs::recursive_directory_iterator(client_root)) {
    const std::string extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    const std::string relative = fs::relative(entry.path(), client_root).generic_string();
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, include)) found.push_back({relative, m[1]});
    }
  }
  return found;
}

TEST(ClientLayers, EveryIncludeGoesDownTheFlow) {
  const std::vector<include_line> includes = includes_of_the_tool();
  ASSERT_GT(includes.size(), 100u) << "the tool's sources are read from " << client_root;
  for (const include_line& i : includes) {
    const std::string from = stage_of(i.file), to = stage_of(i.included);
    if (to.empty() || !fs::exists(client_root / i.included)) continue;  // the firmware's settings.h, a local header
    if (to == from) continue;
    const auto rule = allowed.find(from);
    ASSERT_NE(rule, allowed.end()) << i.file << " lies in a stage docs/design.md does not name: " << from;
    EXPECT_TRUE(rule->second.count(to)) << i.file << " includes " << i.included << ": " << from
                                        << " does not reach " << to << " going down";
  }
}

}  // namespace
