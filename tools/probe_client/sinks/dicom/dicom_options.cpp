#include "sinks/dicom/dicom_options.h"

#include <charconv>

#include <CLI/CLI.hpp>

namespace {

const std::string group = "DICOM (bmode.dcm, and storing it in an archive)";

// Characters, not bytes: a name in UTF-8 may take more than one byte a letter.
size_t characters(const std::string& text) {
  size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// A value of a DICOM text attribute, as an option's check.
CLI::Validator dicom_text(const std::string& what) {
  return CLI::Validator(
      [what](std::string& value) -> std::string {
        if (value.rfind("--", 0) == 0) return "needs a value before " + value;
        return dicom_text_problem(value, what);
      },
      "", "DICOM text");
}

}  // namespace

std::string dicom_text_problem(const std::string& value, const std::string& what) {
  if (characters(value) > dicom_text_max)
    return "\"" + value + "\" refused: " + what + " has at most " + std::to_string(dicom_text_max) +
           " characters in DICOM";
  for (const char c : value) {
    if (c == '\\') return "\"" + value + "\" refused: a backslash separates values in DICOM";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "\"" + value + "\" refused: it holds a control character";
  }
  return "";
}

std::string ae_title_problem(const std::string& title) {
  if (title.find_first_not_of(' ') == std::string::npos) return "an AE title is not empty";
  if (title.size() > dicom_ae_max) return "an AE title has at most " + std::to_string(dicom_ae_max) + " characters";
  for (const char c : title)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      return "an AE title is printable ASCII without a backslash";
  return "";
}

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
  if (a.host.find_first_of("[]:") != std::string::npos) {
    *error = "DICOM networking (DCMTK) reaches archives over IPv4 only: give a host name or an IPv4 address";
    return false;
  }
  if (a.host.empty() || a.host.find_first_of(" @") != std::string::npos) {
    *error = "the host between @ and : is missing or not a name or address";
    return false;
  }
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

void add_patient_options(CLI::App* app, dicom_patient* p) {
  app->add_option("--patient-name", p->name, "patient's name in bmode.dcm (FAMILY^GIVEN)")
      ->capture_default_str()
      ->check(dicom_text("a name"))
      ->group(group);
  app->add_option("--patient-id", p->id, "patient ID in bmode.dcm")
      ->capture_default_str()
      ->check(dicom_text("an ID"))
      ->group(group);
  app->add_option("--study-description", p->study_description, "study description in bmode.dcm")
      ->capture_default_str()
      ->check(dicom_text("a description"))
      ->group(group);
}

CLI::Option* add_pacs_options(CLI::App* app, const std::string& name, const std::string& description,
                              pacs_options* o) {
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
