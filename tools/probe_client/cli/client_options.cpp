/*
 * Builds the settings' command-line options from the table setting_definitions and reports the
 * refused ones. Index k ties each table entry to its slot in values, which parsing fills. A number
 * gets one option and a choice gets two flags, and the ranges are left to refusals_of, whose
 * result none_refused prints.
 */
#include "cli/client_options.h"

#include <CLI/CLI.hpp>

#include "common/option_checks.h"
#include "common/messages.h"

namespace {

constexpr char setting_group[] = "Settings (the firmware keeps each one until it restarts)";

}  // namespace

const char setting_persistence_note[] =
    "The firmware keeps every setting until it restarts: a setting left out keeps the firmware's current\n"
    "value, whatever an earlier command set. --defaults sets every setting back to the firmware's\n"
    "start-up defaults, in the same frame as the options given, which apply on top.";

void add_setting_options(CLI::App* app, setting_options* o) {
  for (size_t k = 0; k < setting_definitions.size(); ++k) {
    const setting_definition& s = setting_definitions[k];
    if (s.kind != setting_definition::choice) {
      // The range is the firmware's to say (check_request); here only the form of the number.
      app->add_option(s.option, o->values[k], s.help)->transform(whole_number())->group(setting_group);
      continue;
    }
    CLI::Option* flags[2];
    // The flag's position is the value stored: options[1] writes 1 into values[k]. The callback
    // runs during parsing, after this loop has ended, so k and v are copied, and o must outlive
    // the parse.
    for (int v = 0; v < 2; ++v)
      flags[v] = app->add_flag_callback(s.options[v], [o, k, v] { o->values[k] = v; }, s.helps[v])
                     ->group(setting_group);
    flags[0]->excludes(flags[1]);
  }
  app->add_flag("--defaults", o->defaults,
                "set every setting back to the firmware's start-up defaults, then apply the options given")
      ->group(setting_group);
}

bool none_refused(const std::vector<std::string>& refusals) {
  for (const auto& r : refusals) fail(r);
  if (!refusals.empty()) fail("nothing was sent");
  return refusals.empty();
}

bool all_accepted(const std::vector<setting_request>& requests) { return none_refused(refusals_of(requests)); }
