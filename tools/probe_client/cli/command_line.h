#pragma once

// The command line's usage errors. CLI11 parses; its failure-message hook turns each error into one
// line that names the word typed, what was wrong with it and the nearest valid name, and every
// usage error exits with status 2, before anything is sent.

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Error;
}  // namespace CLI

constexpr int usage_error_status = 2;

// Parses the command line into `app` (every subcommand of it). Nullopt when the command should
// run; otherwise the status to exit with: 0 after --help, 2 after a usage error, its message printed.
std::optional<int> parse_command_line(CLI::App* app, int argc, char** argv);

// CLI11's failure message for `error` in `app`: "probe_client: ...\n".
std::string usage_message(const CLI::App* app, const CLI::Error& error);

// The name nearest to `word` (edits, a swap of neighbours counting as one, or a unique prefix);
// empty when none is near enough to be what was meant.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);
