#pragma once

// The DICOM options of `scan`, `view` and `store`: who the recording's bmode.dcm is of (a patient,
// anonymous unless named), and the archive (PACS) it goes to over the DICOM network.

#include <cstdint>
#include <string>

namespace CLI {
class App;
class Option;
}

// What a patient's record shows when nobody was named: these are not a person.
constexpr char dicom_default_patient_name[] = "ANONYMOUS^";  // a family name, and no given name
constexpr char dicom_default_patient_id[] = "ANON";
constexpr char dicom_default_study_description[] = "B-mode sector scan";
constexpr char dicom_default_calling_ae[] = "PROBE";
// An AE title has at most 16 characters; a long string (patient ID, description) and a person's
// name at most 64 bytes, as DICOM's checkers count them in UTF-8 (a letter beyond ASCII takes 2
// to 4); a name at most 3 component groups (alphabetic=ideographic=phonetic) of at most 5
// components each (family^given^middle^prefix^suffix).
constexpr size_t dicom_ae_max = 16;
constexpr size_t dicom_text_max = 64;
constexpr size_t dicom_name_groups_max = 3;
constexpr size_t dicom_name_components_max = 5;

struct dicom_patient {
  std::string name = dicom_default_patient_name;
  std::string id = dicom_default_patient_id;
  std::string study_description = dicom_default_study_description;
};

// An archive's DICOM address: its AE title, host and port ("ORTHANC@pacs.example:4242").
struct pacs_address {
  std::string called_ae;
  std::string host;
  uint16_t port = 0;
};

// --pacs (or `scan`'s --store) as typed, empty when not given, and --calling-ae.
struct pacs_options {
  std::string pacs;
  std::string calling_ae = dicom_default_calling_ae;
};

// "AE@HOST:PORT", HOST a name or an IPv4 address; false with what is wrong with it.
bool parse_pacs_address(const std::string& text, pacs_address* address, std::string* error);
// "ORTHANC at 127.0.0.1:4242": an archive as the messages name it.
std::string pacs_text(const pacs_address& address);
// Why `text` is no value of a person's name (PN) in bmode.dcm, or of a long string (LO: the patient
// ID, the study description); empty when it is one. It must be UTF-8 without a control character
// or backslash, within the lengths and delimiters above.
std::string dicom_name_problem(const std::string& text);
std::string dicom_long_text_problem(const std::string& text);
// The refusal of `value` by one of those rules, as a message shows it: "\"a^b^c^d^e^f\" refused: a
// name has at most 5 components ..." (the value left out when it is no UTF-8); empty when it passes.
std::string dicom_refusal(const std::string& value, std::string (*rule)(const std::string&));
// What an AE title may not be; empty when it is a good one.
std::string ae_title_problem(const std::string& title);

// Adds --patient-name, --patient-id and --study-description under the DICOM heading.
void add_patient_options(CLI::App* app, dicom_patient* patient);
// Adds the archive's option (`name`: "--pacs" or "--store") and --calling-ae, which needs it.
CLI::Option* add_pacs_options(CLI::App* app, const std::string& name, const std::string& description,
                              pacs_options* options);
