// `store`: a recording's bmode.dcm sent to a DICOM archive, as `scan --store` does after its scan.

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "cli/commands.h"
#include "common/messages.h"
#include "sinks/dicom/dicom_store.h"

int run_store(const std::string& dir, const pacs_options& o) {
  pacs_address pacs;
  std::string error;
  if (!parse_pacs_address(o.pacs, &pacs, &error)) {  // the parser has checked it: this does not happen
    fail("--pacs " + o.pacs + " refused: " + error);
    return 2;
  }
  const std::string path = (std::filesystem::path(dir) / "bmode.dcm").string();
  std::error_code problem;
  if (!std::filesystem::is_regular_file(path, problem)) {
    fail("nothing to store: " + dir + " holds no bmode.dcm (a recording directory of scan --out or the page's Record)");
    return 1;
  }
  store_result r = dicom_store_file(path, pacs, o.calling_ae);
  if (r.outcome != store_outcome::stored) {
    fail(store_failure_text(r, dir, o));
    return 1;
  }
  r.message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r.message[0])));
  std::printf("%s\n", r.message.c_str());
  return 0;
}
