/*
 * Registers the command line options that set up the OpenIGTLink server and checks their values
 * during parsing. Each custom validator returns an empty text to accept a value, or else the
 * reason shown to the user. Accepted values land in the caller's igtl_options, from which the
 * server is configured later. The other options need --igtl-port, so giving one of them without a
 * port is refused.
 */
#include "sinks/igtl/igtl_options.h"

#include <charconv>
#include <vector>

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include "link/client_settings.h"
#include "common/address_list.h"
#include "common/option_checks.h"

// The options keep pointers into *o and write through them when the command line is parsed, so *o
// must live at least that long.
void add_igtl_options(CLI::App* app, igtl_options* o) {
  const std::string group = "OpenIGTLink (images to medical viewers)";
  const CLI::Validator not_probe_port(
      [](std::string& text) -> std::string {
        int port = 0;
        std::from_chars(text.data(), text.data() + text.size(), port);  // not a number: the range says so
        if (port == probe_control_port || port == probe_stream_ports[0] || port == probe_stream_ports[1])
          return text + " refused: it is one of the probe's own ports (7538 to 7540); viewers try " +
                 std::to_string(igtl_default_port) + " first";
        return "";
      },
      "", "not a probe port");
  CLI::Option* port = app->add_option("--igtl-port", o->port,
                                      "serve the images over OpenIGTLink on this port (viewers try " +
                                          std::to_string(igtl_default_port) + " first); off unless given")
                          ->transform(whole_number(1, 65535))
                          ->check(not_probe_port)
                          ->group(group);
  const CLI::Validator address_literal(
      [](std::string& text) -> std::string {
        // Sixteen bytes hold an IPv6 address, the longer of the two kinds. Only the return value
        // counts here; igtl_server::open converts the text again.
        unsigned char bytes[16];
        if (inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1) return "";
        return "\"" + text + "\" is no IPv4 or IPv6 address (0.0.0.0 or :: for every address)";
      },
      "", "address");
  app->add_option("--igtl-listen", o->listen,
                  "address viewers connect to (0.0.0.0 or :: for all); no authentication or encryption")
      ->capture_default_str()
      ->check(address_literal)
      ->needs(port)
      ->group(group);
  const CLI::Validator address_list(
      [](std::string& text) -> std::string {
        // Parsed only to see whether it can be; igtl_server::open parses the entries again for its
        // own list.
        std::vector<address_prefix> list;
        std::string error;
        return parse_address_list(text, &list, &error) ? "" : error;
      },
      "", "addresses");
  app->add_option("--igtl-allow", o->allow,
                  "only viewers from these addresses or ADDRESS/BITS prefixes; others are closed at connect")
      ->check(address_list)
      ->needs(port)
      ->group(group);
  const CLI::Validator device_name(
      [](std::string& text) -> std::string {
        if (text.empty()) return "the device name is empty";
        if (text.size() > igtl_device_name_max)
          return "\"" + text + "\" is longer than the " + std::to_string(igtl_device_name_max) +
                 " bytes a device name has in OpenIGTLink";
        // The device name is what tells a viewer the B-mode picture from the raw lines and the
        // settings.
        if (text == igtl_rf_device || text == igtl_settings_device)
          return "\"" + text + "\" names another of our messages";
        return "";
      },
      "", "device name");
  app->add_option("--igtl-device", o->device, "device name of the B-mode IMAGE messages")
      ->capture_default_str()
      ->check(device_name)
      ->needs(port)
      ->group(group);
  // The range keeps the server's period of 1 / max_rate seconds between 1 ms (at 1000) and 10 s
  // (at 0.1).
  app->add_option("--igtl-max-rate", o->max_rate,
                  "pictures per second at most; each from the newest sweep, when a viewer can take one")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 1000.0).description("0.1 to 1000"))
      ->needs(port)
      ->group(group);
  app->add_flag("--igtl-rf", o->rf,
                std::string("also send the raw lines of each sweep as an int16 IMAGE, device ") + igtl_rf_device)
      ->needs(port)
      ->group(group);
}
