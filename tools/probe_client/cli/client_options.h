#pragma once

// The settings' options on the command line: `settings`, `scan` and `view` take the same ones,
// named and checked as link/setting_names names and checks them.

#include <string>
#include <vector>

#include "link/setting_names.h"

namespace CLI {
class App;
}

// Adds the options of every setting and --defaults to a subcommand; both flags of a choice exclude
// each other.
void add_setting_options(CLI::App* app, setting_options* options);
// The help text of a subcommand with those options: the firmware keeps each setting.
extern const char setting_persistence_note[];

// True when there is none; otherwise prints each refusal and that nothing was sent.
bool all_accepted(const std::vector<setting_request>& requests);
// The same for refusals gathered by the caller: each on a line, then "nothing was sent" on its own.
bool none_refused(const std::vector<std::string>& refusals);
