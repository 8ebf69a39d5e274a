// `finish`: a recording cut off by a crash, a kill or a power cut made a finished one.

#include <cstdio>

#include "cli/commands.h"
#include "common/messages.h"
#include "sinks/recording/recording_finish.h"

// Hands the directory to recording_finish and turns the report it fills into one message and an
// exit status. A range that is not above 0 is refused with 2 before that call, and an error text
// is printed and returned with the status that came with it. Otherwise one of three outcomes is
// told: nothing to do, only bmode.dcm made, or the rows that were kept.
int run_finish(const std::string& dir, const finish_options& options) {
  // Written as a negation so that NaN is refused as well: NaN > 0 is false.
  if (!(options.picture.range_db > 0)) {
    fail("--range-db refused: it takes a number above 0");
    return 2;
  }
  finish_report report;
  std::string error;
  const int status = recording_finish(dir, options, &report, &error);
  if (!error.empty()) {
    fail(error);
    return status;
  }
  if (report.was_finished) {
    std::printf("%s is a finished recording already: nothing changed\n", dir.c_str());
    return 0;
  }
  // Has to return here: the row counts printed below belong to a recording that was really cut
  // off.
  if (report.dicom_only) {
    std::printf("Finished %s: it had ended in order but for bmode.dcm, now made (%s)\n", dir.c_str(),
                counted(report.dicom_frames, "frame").c_str());
    return status;
  }
  std::string cut;
  if (report.torn_bytes > 0) cut = " and " + counted(report.torn_bytes, "byte") + " of a row begun and not ended (cut)";
  std::printf("Finished %s: kept %s (%s complete); lines.npy's header counted %llu, the file held %llu whole%s\n",
              dir.c_str(), counted(report.rows_kept, "line").c_str(), counted(report.sweeps_complete, "sweep").c_str(),
              static_cast<unsigned long long>(report.header_rows), static_cast<unsigned long long>(report.rows_kept),
              cut.c_str());
  if (report.rows_without_time > 0)
    std::printf("  %s without a time (NaN in times.npy): it did not reach the disk\n",
                counted(report.rows_without_time, "row").c_str());
  if (report.dicom_frames > 0)
    std::printf("  bmode.png and bmode.dcm (%s) made from the rows; meta.json says it was finished afterwards\n",
                counted(report.dicom_frames, "frame").c_str());
  return status;
}
