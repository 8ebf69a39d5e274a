/*
 * Checks DICOM texts and archive addresses typed on the command line, and registers the options
 * that take them. A rule returns an empty string for a good value and the reason for a bad one;
 * dicom_refusal puts the value before that reason, and the CLI11 validators hand the result back
 * as the option's error. The UTF-8 check comes first in text_problem, because the scan for control
 * characters after it relies on well-formed sequences. The options keep the text as typed, so an
 * archive address that passed its check still has to be parsed again where it is used.
 */
#include "sinks/dicom/dicom_options.h"

#include <algorithm>
#include <charconv>

#include <CLI/CLI.hpp>

namespace {

// CLI11 gathers options with an equal group text under one heading, so the patient and the archive
// options share this one constant.
const std::string group = "DICOM (bmode.dcm, and storing it in an archive)";

// The offset of the first byte that breaks UTF-8 (an overlong form, a surrogate, beyond U+10FFFF,
// a sequence cut short), or npos.
size_t utf8_break(const std::string& text) {
  size_t k = 0;
  while (k < text.size()) {
    const auto b = static_cast<unsigned char>(text[k]);
    // The high bits of the lead byte give the length of the sequence: 0xC3 >> 5 is 0x6, so two
    // bytes. A continuation byte such as 0x80 matches no pattern and gives 0, which is a break.
    const size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || k + length > text.size()) return k;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Each continuation byte then adds six bits.
    uint32_t code = length == 1 ? b : b & (0x7F >> length);
    for (size_t j = 1; j < length; ++j) {
      const auto c = static_cast<unsigned char>(text[k + j]);
      if ((c & 0xC0) != 0x80) return k;
      code = (code << 6) | (c & 0x3F);
    }
    // The smallest code that needs each length, indexed by length. 0xC0 0x80 decodes to 0, below
    // 0x80, and is refused as overlong.
    constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return k;
    k += length;
  }
  return std::string::npos;
}

// What every text value must be: UTF-8 (bmode.dcm declares ISO_IR 192), one value, no control
// character (C0, DEL or C1), at most 64 bytes.
std::string text_problem(const std::string& text, const std::string& what) {
  if (const size_t at = utf8_break(text); at != std::string::npos)
    return "it is not valid UTF-8 (byte " + std::to_string(at + 1) + " is 0x" +
           "0123456789abcdef"[static_cast<unsigned char>(text[at]) >> 4] +
           "0123456789abcdef"[static_cast<unsigned char>(text[at]) & 0xF] + ")";
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. 0xC2 0xA0, a no-break space,
    // passes.
    const bool c1 = c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) < 0xA0;
    if (c < 0x20 || c == 0x7F || c1) return "it holds a control character";
    if (c == '\\') return "a backslash separates values in DICOM";
  }
  if (text.size() > dicom_text_max)
    return what + " has at most " + std::to_string(dicom_text_max) + " bytes in DICOM, this one " +
           std::to_string(text.size()) + " (in UTF-8 a letter beyond ASCII takes 2 to 4)";
  return "";
}

size_t count_of(const std::string& text, char c) { return static_cast<size_t>(std::count(text.begin(), text.end(), c)); }

// A validator of one of those texts.
CLI::Validator dicom_text(std::string (*problem_of)(const std::string&)) {
  return CLI::Validator(
      [problem_of](std::string& value) -> std::string {
        // A value that begins with two hyphens is taken for the next option, typed where the value
        // was forgotten.
        if (value.rfind("--", 0) == 0) return "needs a value before " + value;
        return dicom_refusal(value, problem_of);
      },
      "", "DICOM text");
}

}  // namespace

std::string dicom_name_problem(const std::string& text) {
  if (std::string problem = text_problem(text, "a name"); !problem.empty()) return problem;
  if (count_of(text, '=') + 1 > dicom_name_groups_max)
    return "a name has at most " + std::to_string(dicom_name_groups_max) +
           " component groups in DICOM (alphabetic=ideographic=phonetic), separated by =";
  // Counts the components of each group by itself: in "A^B=C" the first group has two and the
  // second one. The min turns npos into the text's end, and a trailing = leaves an empty last
  // group, which passes.
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(text.find('=', begin), text.size());
    if (count_of(text.substr(begin, end - begin), '^') + 1 > dicom_name_components_max)
      return "a name has at most " + std::to_string(dicom_name_components_max) +
             " components in DICOM (family^given^middle^prefix^suffix), separated by ^";
    if (end == text.size()) return "";
    begin = end + 1;
  }
}

std::string dicom_long_text_problem(const std::string& text) { return text_problem(text, "it"); }

std::string dicom_refusal(const std::string& value, std::string (*rule)(const std::string&)) {
  const std::string problem = rule(value);
  if (problem.empty()) return "";
  // Bytes that are no UTF-8 are not echoed to the terminal.
  return (utf8_break(value) == std::string::npos ? "\"" + value + "\" refused: " : "refused: ") + problem;
}

std::string ae_title_problem(const std::string& title) {
  // The search finds nothing in an empty title and in one of spaces alone, so both are refused
  // here.
  if (title.find_first_not_of(' ') == std::string::npos) return "an AE title is not empty";
  if (title.size() > dicom_ae_max) return "an AE title has at most " + std::to_string(dicom_ae_max) + " characters";
  // char may be signed: without the cast a byte beyond ASCII could be negative and slip past the
  // upper bound.
  for (const char c : title)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      return "an AE title is printable ASCII without a backslash";
  return "";
}

// Leaves *address untouched unless the whole text is good, and sets *error on failure alone.
bool parse_pacs_address(const std::string& text, pacs_address* address, std::string* error) {
  const size_t at = text.find('@');
  const size_t colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) {
    *error = "it takes AE@HOST:PORT, the archive's AE title, host and DICOM port (ORTHANC@127.0.0.1:4242)";
    return false;
  }
  pacs_address a;
  a.called_ae = text.substr(0, at);
  a.host = text.substr(at + 1, colon - at - 1);
  const std::string port = text.substr(colon + 1);
  if (const std::string problem = ae_title_problem(a.called_ae); !problem.empty()) {
    *error = "\"" + a.called_ae + "\" is no AE title: " + problem;
    return false;
  }
  // A colon left in the host means an IPv6 address: AE@::1:4242 gives the host "::1".
  if (a.host.find_first_of("[]:") != std::string::npos) {
    *error = "DICOM networking (DCMTK) reaches archives over IPv4 only: give a host name or an IPv4 address";
    return false;
  }
  if (a.host.empty() || a.host.find_first_of(" @") != std::string::npos) {
    *error = "the host between @ and : is missing or not a name or address";
    return false;
  }
  // Parsed as an int, so that 70000 fails the range check instead of wrapping in 16 bits.
  // Comparing `end` refuses trailing text such as "4242x", and an empty port is an error of
  // from_chars.
  int n = 0;
  const auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (problem != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    *error = "the port after the last : is a number from 1 to 65535";
    return false;
  }
  a.port = static_cast<uint16_t>(n);
  *address = a;
  return true;
}

std::string pacs_text(const pacs_address& a) { return a.called_ae + " at " + a.host + ":" + std::to_string(a.port); }

// CLI11 writes into *p while it parses, so the patient must outlive the app's parsing.
void add_patient_options(CLI::App* app, dicom_patient* p) {
  app->add_option("--patient-name", p->name, "patient's name in bmode.dcm (FAMILY^GIVEN)")
      ->capture_default_str()
      ->check(dicom_text(dicom_name_problem))
      ->group(group);
  app->add_option("--patient-id", p->id, "patient ID in bmode.dcm")
      ->capture_default_str()
      ->check(dicom_text(dicom_long_text_problem))
      ->group(group);
  app->add_option("--study-description", p->study_description, "study description in bmode.dcm")
      ->capture_default_str()
      ->check(dicom_text(dicom_long_text_problem))
      ->group(group);
}

CLI::Option* add_pacs_options(CLI::App* app, const std::string& name, const std::string& description,
                              pacs_options* o) {
  // The parsed address is thrown away: this validator only decides whether the text may be stored
  // in o->pacs.
  const CLI::Validator address(
      [](std::string& value) -> std::string {
        if (value.rfind("--", 0) == 0) return "needs a value before " + value;
        pacs_address parsed;
        std::string error;
        return parse_pacs_address(value, &parsed, &error) ? "" : value + " refused: " + error;
      },
      "", "AE@HOST:PORT");
  CLI::Option* pacs = app->add_option(name, o->pacs, description)->check(address)->group(group);
  const CLI::Validator ae(
      [](std::string& value) -> std::string {
        if (value.rfind("--", 0) == 0) return "needs a value before " + value;
        const std::string problem = ae_title_problem(value);
        return problem.empty() ? "" : "\"" + value + "\" refused: " + problem;
      },
      "", "AE title");
  app->add_option("--calling-ae", o->calling_ae, "our AE title, as the archive knows this computer")
      ->capture_default_str()
      ->check(ae)
      ->needs(pacs)
      ->group(group);
  return pacs;
}
