#include "sinks/dicom/bmode_dicom.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvrlt.h>

#include "common/client_clock.h"
#include "common/unique_fd.h"
#include "receive/client_sweep.h"
#include "sinks/dicom/dicom_store.h"
#include "sinks/recording/npy.h"

namespace {

constexpr char manufacturer[] = "Talvine";
constexpr char model_name[] = "probe_client";
// The private block that carries the firmware's settings.
constexpr char private_creator[] = "TALVINE PROBE 1";
constexpr uint16_t private_group = 0x0009;
constexpr uint16_t private_settings = 0x1001;
// Codes of the ultrasound region: a 2D region of tissue, its distances in cm.
constexpr Uint16 region_2d = 1, region_tissue = 1, units_cm = 3;

// 2024-05-01T12:00:00.000Z as a DICOM date (20240501) and time (120000.000).
std::string dicom_date(const std::string& utc) { return utc.substr(0, 4) + utc.substr(5, 2) + utc.substr(8, 2); }
std::string dicom_time(const std::string& utc) {
  return utc.substr(11, 2) + utc.substr(14, 2) + utc.substr(17, 2) + utc.substr(19, 4);
}
bool utc_text(const std::string& t) { return t.size() >= 23 && t[4] == '-' && t[10] == 'T' && t[19] == '.'; }

std::string decimal(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", x);  // a DS holds 16 characters
  return text;
}

// Every (place, row) of the frames' sweeps, in place order; rows of one place in order of arrival.
std::vector<std::pair<uint64_t, uint64_t>> rows_by_place(const bmode_cine& c) {
  const auto lines = static_cast<uint64_t>(c.info.lines);
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  for (uint64_t k = 0; k < c.row_places.size(); ++k) {
    const uint64_t place = c.row_places[k];
    if (place != no_place && place / lines >= c.first_sweep && place / lines <= c.last_sweep) rows.emplace_back(place, k);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The picture of sweep `sweep` from its rows, as the recording draws bmode.png: a row later in
// the file replaces an earlier one of its place, a line without a row stays absent.
bool sweep_picture(const bmode_cine& c, const npy_reader& npy, const std::vector<std::pair<uint64_t, uint64_t>>& rows,
                   uint64_t sweep, grey_image* image) {
  const auto lines = static_cast<uint64_t>(c.info.lines);
  const auto points = static_cast<size_t>(c.info.points);
  std::vector<float> samples(lines * points, 0.0f);
  std::vector<uint8_t> present(lines, 0);
  std::vector<uint8_t> frame(npy.row_bytes);
  auto it = std::lower_bound(rows.begin(), rows.end(), std::make_pair(sweep * lines, uint64_t{0}));
  for (; it != rows.end() && it->first < (sweep + 1) * lines; ++it) {
    if (!npy_read_row(npy, it->second, frame.data())) return false;
    const auto line = static_cast<size_t>(sequence_line(it->first, c.info.lines));
    frame_samples(frame.data(), points, c.info.sixteen, samples.data() + line * points);
    present[line] = 1;
  }
  *image = bmode_image(sector_of(c.info), samples, present, c.picture);
  return true;
}

// The frames' pixels, in a file of the directory without a name: DCMTK reads it back by the
// descriptor's own path, so nothing can stand in for it meanwhile.
struct frames_file {
  unique_fd fd;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

// bmode.dcm from its data set: written through its temporary file, renamed into place once whole.
std::string save_dicom(int dir, DcmFileFormat* file) {
  unique_fd fd = part_create(dir, recording_dicom_file);
  if (!fd) return std::strerror(errno);
  const unique_fd check(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  std::FILE* out = fdopen(fd.release(), "wb");
  if (out == nullptr || !check) {
    if (out != nullptr) std::fclose(out);
    part_drop(dir, recording_dicom_file);
    return std::strerror(errno);
  }
  // Unbuffered: a write that fails (a full disk) shows in the stream's status, not at a close unseen.
  std::setvbuf(out, nullptr, _IONBF, 0);
  OFCondition written;
  {
    DcmOutputFileStream stream(out);  // closes the file as it goes
    file->transferInit();
    written = file->write(stream, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    file->transferEnd();
    if (written.good()) written = stream.status();
  }
  std::string problem = written.bad() ? written.text() : fsync(check.get()) != 0 ? std::strerror(errno) : "";
  if (problem.empty() && !part_commit(dir, recording_dicom_file)) problem = std::strerror(errno);
  if (!problem.empty()) part_drop(dir, recording_dicom_file);
  return problem;
}

void put(DcmItem* item, const DcmTagKey& tag, const std::string& value) { item->putAndInsertString(tag, value.c_str()); }

void put_patient_study_series(DcmItem* ds, const bmode_cine& c, const std::string& start) {
  const dicom_identity& id = c.identity;
  const std::string study_start = utc_text(id.study_start) ? id.study_start : start;
  put(ds, DCM_PatientName, id.patient.name);
  put(ds, DCM_PatientID, id.patient.id);
  put(ds, DCM_PatientBirthDate, "");
  put(ds, DCM_PatientSex, "");

  put(ds, DCM_StudyInstanceUID, id.study_uid.empty() ? dicom_new_uid() : id.study_uid);
  put(ds, DCM_StudyDate, dicom_date(study_start));
  put(ds, DCM_StudyTime, dicom_time(study_start));
  put(ds, DCM_ReferringPhysicianName, "");
  // A short name for the study, as scanners give one: when it began.
  put(ds, DCM_StudyID, dicom_date(study_start) + dicom_time(study_start).substr(0, 6));
  put(ds, DCM_AccessionNumber, "");
  put(ds, DCM_StudyDescription, id.patient.study_description);

  put(ds, DCM_Modality, "US");
  put(ds, DCM_SeriesInstanceUID, dicom_new_uid());
  put(ds, DCM_SeriesNumber, std::to_string(id.series_number));
  put(ds, DCM_SeriesDate, dicom_date(start));
  put(ds, DCM_SeriesTime, dicom_time(start));
  put(ds, DCM_SeriesDescription, run_text(c.info).substr(0, dicom_text_max));
  put(ds, DCM_Laterality, "");  // which side was scanned is not known

  // The probe does not move between the frames: they share one frame of reference.
  put(ds, DCM_FrameOfReferenceUID, dicom_new_uid());
  put(ds, DCM_PositionReferenceIndicator, "");
}

void put_equipment(DcmItem* ds, const bmode_cine& c) {
  put(ds, DCM_Manufacturer, manufacturer);
  put(ds, DCM_ManufacturerModelName, model_name);
  put(ds, DCM_SoftwareVersions, std::string("probe_client ") + PROBE_VERSION);
  ds->putAndInsertString(DcmTag(private_group, 0x0010, EVR_LO), private_creator);
  auto* settings = new DcmLongText(DcmTag(private_group, private_settings, EVR_LT));
  settings->putString(c.settings.dump().c_str());
  ds->insert(settings, true);
}

// The one region: the picture's bounding box, square pixels of `pixel_m`, the apex as reference.
void put_region(DcmItem* ds, const grey_image& image) {
  DcmItem* region = nullptr;
  ds->findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region, -2);
  const double delta_cm = image.pixel_m * 100.0;
  const auto ref_x = static_cast<Sint32>(std::lround(image.apex_x));
  const auto ref_y = static_cast<Sint32>(std::lround(image.apex_y));
  region->putAndInsertUint32(DCM_RegionLocationMinX0, 0);
  region->putAndInsertUint32(DCM_RegionLocationMinY0, 0);
  region->putAndInsertUint32(DCM_RegionLocationMaxX1, static_cast<Uint32>(image.width - 1));
  region->putAndInsertUint32(DCM_RegionLocationMaxY1, static_cast<Uint32>(image.height - 1));
  region->putAndInsertUint16(DCM_RegionSpatialFormat, region_2d);
  region->putAndInsertUint16(DCM_RegionDataType, region_tissue);
  region->putAndInsertUint32(DCM_RegionFlags, 0);
  region->putAndInsertUint16(DCM_PhysicalUnitsXDirection, units_cm);
  region->putAndInsertUint16(DCM_PhysicalUnitsYDirection, units_cm);
  region->putAndInsertSint32(DCM_ReferencePixelX0, ref_x);
  region->putAndInsertSint32(DCM_ReferencePixelY0, ref_y);
  // The apex need not fall on a pixel's centre: the reference pixel's value says where it lies.
  region->putAndInsertFloat64(DCM_ReferencePixelPhysicalValueX, (ref_x - image.apex_x) * delta_cm);
  region->putAndInsertFloat64(DCM_ReferencePixelPhysicalValueY, (ref_y - image.apex_y) * delta_cm);
  region->putAndInsertFloat64(DCM_PhysicalDeltaX, delta_cm);
  region->putAndInsertFloat64(DCM_PhysicalDeltaY, delta_cm);
}

void put_image(DcmItem* ds, const grey_image& image, uint64_t frames, double frame_time_ms, const std::string& start) {
  put(ds, DCM_ImageType, "ORIGINAL\\PRIMARY");
  put(ds, DCM_InstanceNumber, "1");
  put(ds, DCM_PatientOrientation, "");
  put(ds, DCM_ContentDate, dicom_date(start));
  put(ds, DCM_ContentTime, dicom_time(start));
  put(ds, DCM_AcquisitionDateTime, dicom_date(start) + dicom_time(start) + "+0000");
  put(ds, DCM_BurnedInAnnotation, "NO");
  put(ds, DCM_LossyImageCompression, "00");

  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  put(ds, DCM_PhotometricInterpretation, "MONOCHROME2");
  ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(image.height));
  ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(image.width));
  ds->putAndInsertUint16(DCM_BitsAllocated, 8);
  ds->putAndInsertUint16(DCM_BitsStored, 8);
  ds->putAndInsertUint16(DCM_HighBit, 7);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);

  put(ds, DCM_NumberOfFrames, std::to_string(frames));
  ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
  put(ds, DCM_FrameTime, decimal(frame_time_ms));
  const double rate = frame_time_ms > 0 ? 1000.0 / frame_time_ms : 0.0;
  put(ds, DCM_CineRate, std::to_string(std::max<long>(1, std::lround(rate))));
  put(ds, DCM_RecommendedDisplayFrameRate, std::to_string(std::max<long>(1, std::lround(rate))));
  put(ds, DCM_EffectiveDuration, decimal(frames * frame_time_ms / 1000.0));
  ds->putAndInsertUint16(DCM_PreferredPlaybackSequencing, 0);  // looping
}

void put_sop_common(DcmItem* ds, const std::string& now) {
  // Names typed by the user may be in any script: UTF-8 throughout.
  put(ds, DCM_SpecificCharacterSet, "ISO_IR 192");
  put(ds, DCM_SOPClassUID, UID_UltrasoundMultiframeImageStorage);
  put(ds, DCM_SOPInstanceUID, dicom_new_uid());
  put(ds, DCM_InstanceCreationDate, dicom_date(now));
  put(ds, DCM_InstanceCreationTime, dicom_time(now));
  put(ds, DCM_TimezoneOffsetFromUTC, "+0000");
}

}  // namespace

std::string dicom_new_uid() {
  char uid[100];
  return dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT);
}

std::string dicom_left_out_text(const dicom_written& w) {
  if (w.sweeps_left_out == 0) return "";
  return w.path + " holds the last " + std::to_string(w.frames) + (w.frames == 1 ? " sweep" : " sweeps") + ": the " +
         std::to_string(w.sweeps_left_out) + (w.sweeps_left_out == 1 ? " sweep" : " sweeps") +
         " before them would pass 1 GiB";
}

double cine_frame_time_ms(const bmode_cine& c, uint64_t first_sweep) {
  const auto first = c.times.lower_bound(first_sweep);
  const auto last = c.times.upper_bound(c.last_sweep);
  if (first == c.times.end() || first == last) return 0.0;
  const auto final_sweep = std::prev(last);
  if (final_sweep != first)
    return (final_sweep->second.last_ms - first->second.last_ms) / static_cast<double>(final_sweep->first - first->first);
  // One sweep: its first and last lines are L - 1 line times apart, a sweep is L of them.
  const int lines = c.info.lines;
  return lines > 1 ? (first->second.last_ms - first->second.first_ms) * lines / (lines - 1) : 0.0;
}

namespace {

// bmode.dcm alone; its `error` says what failed.
dicom_written make_dicom(const bmode_cine& c) {
  dicom_quiet_logs();
  dicom_written out;
  out.path = (std::filesystem::path(c.path) / recording_dicom_file).string();
  const auto failed = [&out](const std::string& why) {
    out.error = "writing " + out.path + " failed: " + why;
    return out;
  };
  if (c.last_sweep < c.first_sweep || c.info.points < 2) return failed("no sweep to make a frame of");
  const int dir = c.dir->get();
  npy_reader npy;
  std::string problem;
  if (!npy_open_read(&npy, dir, recording_lines_file, &problem)) return failed("lines.npy: " + problem);
  if (npy.file_rows < c.row_places.size() || npy.row_bytes != c.info.frame_size)
    return failed("lines.npy is shorter than the rows it should hold");
  const auto rows = rows_by_place(c);

  // The last sweep first: it tells the frame's size, and so how many frames the file can hold.
  grey_image last;
  if (!sweep_picture(c, npy, rows, c.last_sweep, &last)) return failed("cannot read lines.npy back");
  const uint64_t frame_bytes = static_cast<uint64_t>(last.width) * static_cast<uint64_t>(last.height);
  const uint64_t wanted = c.last_sweep - c.first_sweep + 1;
  const uint64_t frames = std::min<uint64_t>(wanted, std::max<uint64_t>(1, dicom_max_pixel_bytes / frame_bytes));
  const uint64_t first_sweep = c.last_sweep + 1 - frames;
  out.sweeps_left_out = wanted - frames;

  frames_file pixels{part_create(dir, "bmode.dcm.frames")};
  if (!pixels.fd) return failed(std::string("its frames: ") + std::strerror(errno));
  part_drop(dir, "bmode.dcm.frames");
  bool written = true;
  for (uint64_t s = first_sweep; s < c.last_sweep && written; ++s) {
    grey_image image;
    if (!sweep_picture(c, npy, rows, s, &image) || image.width != last.width || image.height != last.height)
      return failed("cannot read lines.npy back");
    written = write_all(pixels.fd.get(), image.pixels.data(), image.pixels.size());
  }
  written = written && write_all(pixels.fd.get(), last.pixels.data(), last.pixels.size());
  // A value has an even length: one zero byte pads an odd one.
  const uint8_t pad = 0;
  if (written && (frames * frame_bytes) % 2 != 0) written = write_all(pixels.fd.get(), &pad, 1);
  if (!written) return failed(std::string("its frames: ") + std::strerror(errno));

  const std::string start = utc_text(c.start_time) ? c.start_time : utc_now();
  DcmFileFormat file;
  DcmDataset* ds = file.getDataset();
  put_sop_common(ds, utc_now());
  put_patient_study_series(ds, c, start);
  put_equipment(ds, c);
  put_image(ds, last, frames, cine_frame_time_ms(c, first_sweep), start);
  put_region(ds, last);

  auto* pixel_data = new DcmPixelData(DCM_PixelData);
  pixel_data->setVR(EVR_OB);
  const uint64_t length = frames * frame_bytes + (frames * frame_bytes) % 2;
  pixel_data->createValueFromTempFile(new DcmInputFileStreamFactory(pixels.path().c_str(), 0),
                                      static_cast<Uint32>(length), EBO_LittleEndian);
  ds->insert(pixel_data, true);
  if (const std::string why = save_dicom(dir, &file); !why.empty()) return failed(why);
  out.frames = frames;
  return out;
}

}  // namespace

dicom_written write_bmode_dicom(const bmode_cine& c) {
  const dicom_written out = make_dicom(c);
  if (!c.meta.is_object()) return out;
  nlohmann::json meta = c.meta;
  meta["bmode_dcm"] = out.error.empty() ? nlohmann::json{{"file", recording_dicom_file},
                                                         {"frames", out.frames},
                                                         {"sweeps_left_out", out.sweeps_left_out}}
                                        : nlohmann::json{{"file", nullptr}, {"error", out.error}};
  const int dir = c.dir->get();
  dicom_written with_meta = out;
  if (!meta_replace(dir, meta.dump(2) + "\n") && with_meta.error.empty())
    with_meta.error = "writing " + (std::filesystem::path(c.path) / recording_meta_file).string() + " failed: " +
                      std::strerror(errno);
  meta_room_drop(dir);
  return with_meta;
}
