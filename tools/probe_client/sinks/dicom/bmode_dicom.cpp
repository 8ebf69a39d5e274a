#include "sinks/dicom/bmode_dicom.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmf.h>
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

// The rows of lines.npy, read back one at a time.
class npy_rows {
 public:
  bool open(const std::string& path, const run_info& info, uint64_t rows, std::string* error) {
    row_bytes_ = (static_cast<size_t>(info.points) + 1) * (info.sixteen ? 2 : 1);
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (file_ == nullptr) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    std::error_code problem;
    const auto size = std::filesystem::file_size(path, problem);
    if (problem || size < npy_header_size + rows * row_bytes_) {
      *error = path + " is shorter than the rows it should hold";
      return false;
    }
    row_.resize(row_bytes_);
    return true;
  }
  const uint8_t* row(uint64_t k) {
    if (fseeko(file_.get(), static_cast<off_t>(npy_header_size + k * row_bytes_), SEEK_SET) != 0 ||
        std::fread(row_.data(), 1, row_bytes_, file_.get()) != row_bytes_)
      return nullptr;
    return row_.data();
  }

 private:
  unique_file file_;
  size_t row_bytes_ = 0;
  std::vector<uint8_t> row_;
};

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
bool sweep_picture(const bmode_cine& c, npy_rows* npy, const std::vector<std::pair<uint64_t, uint64_t>>& rows,
                   uint64_t sweep, grey_image* image) {
  const auto lines = static_cast<uint64_t>(c.info.lines);
  const auto points = static_cast<size_t>(c.info.points);
  std::vector<float> samples(lines * points, 0.0f);
  std::vector<uint8_t> present(lines, 0);
  auto it = std::lower_bound(rows.begin(), rows.end(), std::make_pair(sweep * lines, uint64_t{0}));
  for (; it != rows.end() && it->first < (sweep + 1) * lines; ++it) {
    const uint8_t* frame = npy->row(it->second);
    if (frame == nullptr) return false;
    const auto line = static_cast<size_t>(sequence_line(it->first, c.info.lines));
    frame_samples(frame, points, c.info.sixteen, samples.data() + line * points);
    present[line] = 1;
  }
  *image = bmode_image(sector_of(c.info), samples, present, c.picture);
  return true;
}

// A file removed when it goes out of scope, unless kept.
struct scratch_file {
  std::string path;
  ~scratch_file() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
};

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

dicom_written write_bmode_dicom(const bmode_cine& c) {
  namespace fs = std::filesystem;
  dicom_quiet_logs();
  dicom_written out;
  out.path = (fs::path(c.dir) / "bmode.dcm").string();
  if (c.last_sweep < c.first_sweep || c.info.points < 2) {
    out.error = "no sweep to make a frame of";
    return out;
  }
  npy_rows npy;
  if (!npy.open((fs::path(c.dir) / "lines.npy").string(), c.info, c.row_places.size(), &out.error)) return out;
  const auto rows = rows_by_place(c);

  // The last sweep first: it tells the frame's size, and so how many frames the file can hold.
  grey_image last;
  if (!sweep_picture(c, &npy, rows, c.last_sweep, &last)) {
    out.error = "cannot read lines.npy back";
    return out;
  }
  const uint64_t frame_bytes = static_cast<uint64_t>(last.width) * static_cast<uint64_t>(last.height);
  const uint64_t wanted = c.last_sweep - c.first_sweep + 1;
  const uint64_t frames = std::min<uint64_t>(wanted, std::max<uint64_t>(1, dicom_max_pixel_bytes / frame_bytes));
  const uint64_t first_sweep = c.last_sweep + 1 - frames;
  out.sweeps_left_out = wanted - frames;

  scratch_file pixels{(fs::path(c.dir) / ".bmode.dcm.frames").string()};
  {
    unique_file f(std::fopen(pixels.path.c_str(), "wb"));
    if (f == nullptr) {
      out.error = "cannot write " + pixels.path + ": " + std::strerror(errno);
      return out;
    }
    bool written = true;
    for (uint64_t s = first_sweep; s < c.last_sweep && written; ++s) {
      grey_image image;
      if (!sweep_picture(c, &npy, rows, s, &image) || image.width != last.width || image.height != last.height) {
        out.error = "cannot read lines.npy back";
        return out;
      }
      written = std::fwrite(image.pixels.data(), 1, image.pixels.size(), f.get()) == image.pixels.size();
    }
    written = written && std::fwrite(last.pixels.data(), 1, last.pixels.size(), f.get()) == last.pixels.size();
    // A value has an even length: one zero byte pads an odd one.
    if (written && (frames * frame_bytes) % 2 != 0) written = std::fputc(0, f.get()) == 0;
    if (!written || std::fclose(f.release()) != 0) {
      out.error = "cannot write " + pixels.path + ": " + std::strerror(errno);
      return out;
    }
  }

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
  pixel_data->createValueFromTempFile(new DcmInputFileStreamFactory(pixels.path.c_str(), 0),
                                      static_cast<Uint32>(length), EBO_LittleEndian);
  ds->insert(pixel_data, true);

  const std::string part = (fs::path(c.dir) / ".bmode.dcm.part").string();
  const OFCondition saved = file.saveFile(part.c_str(), EXS_LittleEndianExplicit);
  std::error_code problem;
  if (saved.good()) fs::rename(part, out.path, problem);
  if (saved.bad() || problem) {
    fs::remove(part, problem);
    out.error = std::string("cannot write ") + out.path + ": " + (saved.bad() ? saved.text() : problem.message());
    return out;
  }
  out.frames = frames;
  return out;
}
