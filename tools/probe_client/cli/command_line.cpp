#include "cli/command_line.h"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>

#include "common/messages.h"

namespace {

constexpr char tool_name[] = "probe_client";

std::string message_line(const std::string& text) { return std::string(tool_name) + ": " + printable(text) + "\n"; }

// Edits that turn a into b; a swap of two neighbours counts as one ("scna" is one from "scan").
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The subcommand being parsed, or the tool itself when none was named.
const CLI::App* command_of(const CLI::App* app) {
  const auto parsed = app->get_subcommands();
  return parsed.empty() ? app : parsed.front();
}

std::string command_text(const CLI::App* app, const CLI::App* command) {
  return command == app ? tool_name : std::string(tool_name) + " " + command->get_name();
}

// Who has an option, in a message that follows the tool's name.
std::string owner_text(const CLI::App* app, const CLI::App* command) {
  return command == app ? "the options before a subcommand have" : command->get_name() + " has";
}

std::vector<const CLI::Option*> options_of(const CLI::App* app, const CLI::App* command) {
  std::vector<const CLI::Option*> options = command->get_options();
  if (command != app)
    for (const CLI::Option* o : app->get_options()) options.push_back(o);
  return options;
}

// The names a user may type; options of no group are for tests and stay out of suggestions.
std::vector<std::string> option_names(const std::vector<const CLI::Option*>& options) {
  std::vector<std::string> names;
  for (const CLI::Option* o : options) {
    if (o->get_group().empty()) continue;
    for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
    for (const std::string& s : o->get_snames()) names.push_back("-" + s);
  }
  return names;
}

std::vector<std::string> subcommand_names(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// The option whose name opens CLI11's message ("--out is required", "--height: ..."), and the
// length of that name; nullptr when none does.
const CLI::Option* option_opening(const std::vector<const CLI::Option*>& options, const std::string& text) {
  const CLI::Option* found = nullptr;
  size_t longest = 0;
  for (const CLI::Option* o : options) {
    const std::string name = o->get_name();
    if (name.size() <= longest || text.size() <= name.size() || text.compare(0, name.size(), name) != 0) continue;
    if (text[name.size()] != ':' && text[name.size()] != ' ') continue;
    found = o;
    longest = name.size();
  }
  return found;
}

// "-5" is a (negative) value, "--lines" and "-h" are options.
bool looks_like_option(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1])) && word[1] != '.';
}

// The first word CLI11 could not place that looks like an option, without a value given with "=".
std::string first_unknown_option(const std::vector<std::string>& extras) {
  const auto word = std::find_if(extras.begin(), extras.end(), looks_like_option);
  return word == extras.end() ? "" : word->substr(0, word->find('='));
}

std::string unknown_option(const CLI::App* app, const CLI::App* command, const std::string& typed,
                           const std::string& near) {
  return message_line(owner_text(app, command) + " no option " + typed +
                      (near.empty() ? "" : ": did you mean " + near + "?") + " (" + command_text(app, command) +
                      " --help lists them)");
}

// No subcommand was named: a word near one is taken for it, then a misspelt option, then the first word.
std::string no_subcommand(const CLI::App* app, const std::vector<std::string>& extras) {
  const std::vector<std::string> names = subcommand_names(app);
  const auto word =
      std::find_if(extras.begin(), extras.end(), [](const std::string& w) { return !looks_like_option(w); });
  const std::string near = word == extras.end() ? "" : nearest_name(*word, names);
  if (near.empty()) {
    const std::string typed = first_unknown_option(extras);
    const std::string near_option = nearest_name(typed, option_names(app->get_options()));
    if (!near_option.empty()) return unknown_option(app, app, typed, near_option);
  }
  if (word == extras.end())
    return message_line("a subcommand is required: " + joined(names) + " (" + tool_name + " --help tells more)");
  const std::string suggestion = near.empty() ? "" : ": did you mean \"" + near + "\"?";
  return message_line("unknown subcommand \"" + *word + "\"" + suggestion + " (the subcommands: " + joined(names) +
                      ")");
}

std::string stray_word(const CLI::App* app, const CLI::App* command, const std::vector<std::string>& extras) {
  if (extras.empty()) return "";
  const std::string& word = extras.front();
  const std::vector<std::string> subcommands = subcommand_names(app);
  if (std::find(subcommands.begin(), subcommands.end(), word) != subcommands.end())
    return message_line("\"" + word + "\" after " + command->get_name() + ": give one subcommand at a time");
  return message_line("unexpected word \"" + word + "\": " + command_text(app, command) +
                      " takes options only (" + command_text(app, command) + " --help lists them)");
}

}  // namespace

std::string nearest_name(const std::string& word, const std::vector<std::string>& names) {
  const size_t dashes = word.find_first_not_of('-');
  const size_t core = dashes == std::string::npos ? 0 : word.size() - dashes;
  if (core == 0) return "";
  std::vector<std::string> starting;
  for (const auto& n : names)
    if (n.size() > word.size() && n.compare(0, word.size(), word) == 0) starting.push_back(n);
  if (starting.size() == 1 && core >= 2) return starting.front();
  const size_t allowed = 1 + core / 4;
  std::string best;
  size_t best_distance = allowed + 1;
  for (const auto& n : names) {
    const size_t d = edit_distance(word, n);
    if (d < best_distance) best = n, best_distance = d;
  }
  return best;
}

std::string usage_message(const CLI::App* app, const CLI::Error& error) {
  const CLI::App* command = command_of(app);
  const std::string what = error.what();
  const std::vector<std::string> extras = app->remaining(true);
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  if (command == app && required) return no_subcommand(app, extras);
  // A misspelt option is what went wrong first, even when CLI11 reports what it left missing.
  if (const std::string typed = first_unknown_option(extras); !typed.empty())
    return unknown_option(app, command, typed, nearest_name(typed, option_names(options_of(app, command))));

  const auto options = options_of(app, command);
  const CLI::Option* option = option_opening(options, what);
  const std::string name = option ? option->get_name() : "";
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) return stray_word(app, command, extras);
  if (option && dynamic_cast<const CLI::ValidationError*>(&error)) {
    // Our validators' messages follow the name: "--points abc refused: it takes a whole number".
    const size_t start = what.find_first_not_of(": ", name.size());
    return message_line(name + " " + what.substr(start == std::string::npos ? what.size() : start));
  }
  if (option && dynamic_cast<const CLI::ArgumentMismatch*>(&error))
    return message_line(name + " needs a value: " + option->get_description());
  if (option && required)
    return message_line(command->get_name() + " needs " + name + ": " + option->get_description());
  if (option && dynamic_cast<const CLI::ExcludesError*>(&error)) {
    constexpr char excludes[] = " excludes ";
    const size_t at = what.find(excludes);
    if (at != std::string::npos)
      return message_line(name + " and " + what.substr(at + sizeof excludes - 1) +
                          " exclude each other: give one of them");
  }
  return message_line(what);
}

std::optional<int> parse_command_line(CLI::App* app, int argc, char** argv) {
  app->failure_message(usage_message);
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a ParseError too, with status 0.
    return app->exit(e) == 0 ? 0 : usage_error_status;
  }
  return std::nullopt;
}
