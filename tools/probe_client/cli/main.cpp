// probe_client: the receiving computer's side of the probe. `settings` shows and edits the
// firmware's settings; `scan` runs a scan and keeps what arrives as a recording directory;
// `view` shows the scan live in a browser; `finish` ends a recording that a crash cut off; `store`
// sends a recording to a DICOM archive.

#include <string>

#include <CLI/CLI.hpp>

#include "cli/client_options.h"
#include "cli/command_line.h"
#include "common/option_checks.h"
#include "cli/commands.h"
#include "sinks/bmode/bmode.h"
#include "sinks/igtl/igtl_options.h"
#include "sinks/recording/recording_files.h"

namespace {

// Describes the whole command line to CLI11, parses it once, and calls the run function of the
// subcommand that was named; its result is the process's exit status. Each option is bound to a
// local variable of main, which CLI11 fills during the parse, so those variables must be declared
// first and stay alive until parse_command_line returns. Checks and transforms refuse a bad word
// during the parse; limits that they do not cover are left to the run functions, which answer with
// status 2 too.
constexpr char exit_status_text[] =
    "Exit status: 0 done; 1 the firmware or an archive could not be reached, an archive\n"
    "refused a store, or the run or a file failed;\n"
    "2 a usage error (a word not understood, a value refused), and nothing was sent.";

// The help's closing text of a subcommand that takes the settings' options.
std::string settings_footer() { return std::string(setting_persistence_note) + "\n" + exit_status_text; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Receiving computer's tool for the ultrasound probe"};
  // Exactly one subcommand must be named. The dispatch at the end of main relies on it: once the
  // other four are ruled out, the command can only be scan.
  app.require_subcommand(1);
  app.footer("The firmware keeps every setting until it restarts: a setting option left out keeps the\n"
             "firmware's current value; --defaults sets them all back to the start-up defaults first.\n" +
             std::string(exit_status_text));
  // One variable stands behind the top-level --host and the --host of settings, scan and view, so
  // the address may be given before or after the subcommand's name. finish and store have no such
  // option, and their run functions take no host.
  std::string host = "127.0.0.1";
  app.add_option("--host", host, "address of the firmware")->capture_default_str()->check(not_an_option());

  // settings, scan and view each fill a setting_options of their own, and the dispatch hands on
  // the one that belongs to the subcommand parsed.
  setting_options settings_opts;
  bool stop = false, end_firmware = false;
  CLI::App* settings_cmd = app.add_subcommand("settings", "show the settings; with options, change them");
  settings_cmd->add_option("--host", host, "address of the firmware")->check(not_an_option());
  add_setting_options(settings_cmd, &settings_opts);
  settings_cmd->footer(settings_footer());
  // Both flags may be combined with setting options: run_settings puts everything into a single
  // frame, the settings first, then the stop, then the end.
  settings_cmd->add_flag("--stop", stop, "stop a running scan");
  settings_cmd->add_flag("--end", end_firmware, "shut the firmware down");

  setting_options scan_settings;
  scan_options scan_opts;
  CLI::App* scan_cmd = app.add_subcommand("scan", "run a scan and write a recording directory");
  scan_cmd->add_option("--host", host, "address of the firmware")->check(not_an_option());
  add_setting_options(scan_cmd, &scan_settings);
  scan_cmd->footer(settings_footer());
  // Bound to an optional, which stays empty when the option is left out; run_scan needs that
  // difference to choose its default. A transform may rewrite the word before CLI11 converts it,
  // where a check can only accept or refuse it.
  auto* sweeps = scan_cmd->add_option("--sweeps", scan_opts.sweeps, "receive this many sweeps (default 1)")
                     ->transform(whole_number());
  auto* seconds = scan_cmd->add_option("--seconds", scan_opts.seconds, "receive for this many seconds")
                      ->check(decimal_number());
  // CLI11 makes the exclusion mutual, so giving both is a usage error in either order, and
  // run_scan meets one limit at most.
  sweeps->excludes(seconds);
  CLI::Option* out = scan_cmd->add_option("--out", scan_opts.out,
                                          std::string("recording directory (new, or empty; default a new one in ") +
                                              default_recordings_dir + "/)")
                         ->check(not_an_option());
  // Without --out the recording goes into a new directory, where there is nothing to remove, so
  // --overwrite alone is a usage error.
  scan_cmd->add_flag("--overwrite", scan_opts.overwrite,
                     "--out may hold an earlier recording (or anything): it is removed first")
      ->needs(out);
  // The check asks for a number; that it is above 0 is tested by run_scan, which refuses 0 or less
  // with status 2.
  scan_cmd->add_option("--range-db", scan_opts.range_db, "dynamic range of bmode.png in dB")
      ->capture_default_str()
      ->check(decimal_number());
  scan_cmd->add_option("--height", scan_opts.height, "height of bmode.png in pixels")
      ->capture_default_str()
      ->transform(whole_number(picture_height_min, picture_height_max));
  scan_cmd->add_option("--first-line-timeout", scan_opts.first_line_timeout_s,
                       "seconds to wait for the first line frame")
      ->capture_default_str()
      ->transform(whole_number(1, 3600));
  // For tests of the loss accounting: drop frame INDEX (counting every frame of the right size that
  // arrives on PORT, from 0) as if it had been lost.
  scan_cmd->add_option("--drop-datagram", scan_opts.drops, "")->group("");
  add_igtl_options(scan_cmd, &scan_opts.igtl);
  add_patient_options(scan_cmd, &scan_opts.patient);
  add_pacs_options(scan_cmd, "--store", "store bmode.dcm in this archive once it is written (AE@HOST:PORT)",
                   &scan_opts.store);

  setting_options view_settings;
  view_command_options view_opts;
  CLI::App* view_cmd = app.add_subcommand("view", "show the scan live in a browser, with every control");
  view_cmd->add_option("--host", host, "address of the firmware")->check(not_an_option());
  add_setting_options(view_cmd, &view_settings);
  view_cmd->footer(settings_footer());
  view_cmd->add_option("--listen", view_opts.listen, "address and port of the page (ADDRESS:PORT)")
      ->capture_default_str()
      ->check(not_an_option());
  view_cmd->add_option("--record-dir", view_opts.record_dir, "directory that the page's recordings go into (made when needed)")
      ->capture_default_str()
      ->check(not_an_option());
  view_cmd->add_option("--web-root", view_opts.web_root,
                       "directory of the page's files (default: ../share/probe_client/web beside the tool)")
      ->check(not_an_option());
  view_cmd->add_option("--first-line-timeout", view_opts.first_line_timeout_s,
                       "seconds after a start before the page is told that no line came")
      ->capture_default_str()
      ->transform(whole_number(1, 3600));
  view_cmd->add_option("--drop-datagram", view_opts.drops, "")->group("");
  view_cmd->add_option("--token-file", view_opts.token_file,
                       "where the token asked for on any address but loopback is kept (made at the first start)")
      ->check(not_an_option());
  // Bound to a vector, so several names can be given and are collected.
  view_cmd->add_option("--allow-host", view_opts.allow_hosts,
                       "a further name (NAME or NAME:PORT) the page may be opened by, beside this computer's own")
      ->check(not_an_option());
  CLI::Option* tls_cert = view_cmd->add_option("--tls-cert", view_opts.tls_cert,
                       "HTTPS certificate (PEM chain) instead of the view's own; loopback speaks HTTPS with it")
      ->check(not_an_option());
  CLI::Option* tls_key = view_cmd->add_option("--tls-key", view_opts.tls_key,
                       "the certificate's private key (PEM), readable by this user alone")
      ->check(not_an_option());
  // needs works in one direction only, so it is set both ways: a certificate without its key, or a
  // key without its certificate, is a usage error. page_certificate can therefore decide by
  // tls_cert alone.
  tls_cert->needs(tls_key);
  tls_key->needs(tls_cert);
  // The parser lets setting options stand beside --replay; run_view refuses them with status 2,
  // since a recording is played with the settings it was made with.
  view_cmd->add_option("--replay", view_opts.replay,
                       "replay this recording directory through the page and the viewers, with no firmware")
      ->check(not_an_option());
  view_cmd->add_flag("--page-envelope", view_opts.page_envelope,
                     "send the page raw lines and let it compute envelope and log compression (the board's way)");
  add_igtl_options(view_cmd, &view_opts.igtl);
  add_patient_options(view_cmd, &view_opts.patient);
  add_pacs_options(view_cmd, "--pacs", "the archive the page's Store button sends the last recording to (AE@HOST:PORT)",
                   &view_opts.pacs);

  std::string finish_dir;
  finish_options finish_opts;
  CLI::App* finish_cmd = app.add_subcommand(
      "finish", "end a recording that a crash or a kill cut off: bmode.png, bmode.dcm, meta.json");
  // A name without dashes makes this a positional argument: the directory is given as a bare word,
  // and leaving it out is a usage error.
  finish_cmd->add_option("DIR", finish_dir, "recording directory (meta.json says \"state\": \"recording\")")
      ->required()
      ->check(not_an_option());
  finish_cmd->add_option("--range-db", finish_opts.picture.range_db,
                         "dynamic range of bmode.png in dB, for a recording that does not record it")
      ->capture_default_str()
      ->check(decimal_number());
  finish_cmd->add_option("--height", finish_opts.picture.height,
                         "height of bmode.png in pixels, for a recording that does not record it")
      ->capture_default_str()
      ->transform(whole_number(16, 8192));
  add_patient_options(finish_cmd, &finish_opts.patient);

  std::string store_dir;
  pacs_options store_opts;
  CLI::App* store_cmd = app.add_subcommand("store", "send a recording's bmode.dcm to a DICOM archive (PACS)");
  store_cmd->add_option("DIR", store_dir, "recording directory (holds bmode.dcm)")->required()->check(not_an_option());
  // add_pacs_options returns the option it added, which lets store insist on an archive. For scan
  // and view the same option stays optional, and an empty address means that no archive was asked
  // for.
  add_pacs_options(store_cmd, "--pacs", "the archive: its AE title, host and DICOM port (AE@HOST:PORT)", &store_opts)
      ->required();
  // Here status 1 covers a missing bmode.dcm and an archive's refusal, and no firmware is
  // involved, so the shared exit_status_text would not fit.
  store_cmd->footer("Exit status: 0 stored; 1 the recording holds no bmode.dcm, or the archive could not be\n"
                    "reached or refused the store (the recording stays as it was);\n"
                    "2 a usage error (a word not understood, a value refused), and nothing was sent.");

  // Tests whether there is a status, not whether it is zero: after --help the optional holds 0,
  // which still has to end the program here.
  if (const auto status = parse_command_line(&app, argc, argv)) return *status;
  // parsed() is true for the subcommand that was named. scan has no test of its own and is what
  // remains.
  if (settings_cmd->parsed()) return run_settings(host, settings_opts, stop, end_firmware);
  if (view_cmd->parsed()) return run_view(host, view_settings, view_opts);
  if (store_cmd->parsed()) return run_store(store_dir, store_opts);
  if (finish_cmd->parsed()) return run_finish(finish_dir, finish_opts);
  return run_scan(host, scan_settings, scan_opts);
}
