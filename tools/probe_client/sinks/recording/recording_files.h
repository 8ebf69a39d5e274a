#pragma once

// The files of a recording directory are made new by this tool, relative to the directory's own
// descriptor, and never reached through a symbolic link: a directory planted in a shared place,
// or a link named like one of the files, changes nothing outside the directory. A file written
// whole at the end (meta.json, bmode.png, bmode.dcm) goes through ".NAME.part" and a rename, so
// it is whole or absent at every instant.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

// Every call here takes the large-file forms (stat64, readdir64, O_LARGEFILE ...): on a 32-bit
// board a recording passes 2 GiB, and a file system's inode numbers pass 32 bits.

// The files of a recording.
constexpr char recording_lines_file[] = "lines.npy";
constexpr char recording_times_file[] = "times.npy";
constexpr char recording_meta_file[] = "meta.json";
constexpr char recording_png_file[] = "bmode.png";
constexpr char recording_dicom_file[] = "bmode.dcm";

// meta.json's "state" while the recording takes frames, and once it has ended in order.
constexpr char recording_state_recording[] = "recording";
constexpr char recording_state_finished[] = "finished";

// A recording directory's descriptor, shared by what writes into it (the recording, then the
// DICOM worker that makes its bmode.dcm).
using shared_dir = std::shared_ptr<const unique_fd>;

// Opens `path` as a directory, its last component not a symbolic link; invalid with errno set.
unique_fd dir_open(const std::string& path);
// The names in a directory but "." and ".."; false with errno set.
bool dir_entries(int dir, std::vector<std::string>* names);

enum class dir_claim { taken, refused, failed };
// Whether `path` may take a recording, before anything is sent: absent, or an empty directory
// that is no link; one that holds anything only with `overwrite`. `message` says why not.
dir_claim dir_check_for_recording(const std::string& path, bool overwrite, std::string* message);
// Makes `path` (and its parents) or takes the empty directory there; with `overwrite` it first
// removes what the directory holds (links as links, never what they point to) and says so on
// standard error. `message` says why not.
dir_claim dir_claim_for_recording(const std::string& path, bool overwrite, unique_fd* dir, std::string* message);
// Where recordings go that nobody named (scan without --out, the page's Record without
// --record-dir): one folder, which the project's .gitignore lists, in the directory the tool runs in.
constexpr char default_recordings_dir[] = "recordings";
// A new recording's name: the time it starts, probe-2024-05-01T12-00-00 (UTC).
std::string recording_base_name();
// A new directory ROOT/BASE, or ROOT/BASE-2, BASE-3 ... for a name that is taken: each made by a
// mkdir that fails on an existing name, so two recorders never share one. Its path, or nullopt
// with the reason.
std::optional<std::string> dir_make_fresh(const std::string& root, const std::string& base, unique_fd* dir,
                                          std::string* error);
// Removes every entry of the directory, a subdirectory through its own descriptor; false with
// errno set.
bool dir_clear(int dir, size_t* removed);

// Creates `name` in `dir`, new: a file or a link already there makes it fail (EEXIST).
unique_fd file_create(int dir, const std::string& name);
// Opens `name` in `dir` as it is, only if it is a regular file: no link is followed, and a FIFO
// or device there is refused at once rather than waited on. `flags` as for open (O_RDONLY,
// O_RDWR). Invalid with errno set (ELOOP for a link, EINVAL for what is not a regular file).
unique_fd file_open_regular(int dir, const std::string& name, int flags);
// Writes all of it; false with errno set.
bool write_all(int fd, const void* data, size_t size);

// ".NAME.part": where NAME is written before it is renamed into place.
std::string part_name(const std::string& name);
// Creates NAME's temporary file new, after removing one an interrupted run left.
unique_fd part_create(int dir, const std::string& name);
// Renames NAME's temporary file over NAME (a link named NAME is replaced, not followed).
bool part_commit(int dir, const std::string& name);
// NAME's temporary file removed, for a write given up.
void part_drop(int dir, const std::string& name);
// `bytes` as NAME, through its temporary file and a rename; false with errno set.
bool file_replace(int dir, const std::string& name, const std::string& bytes, bool sync = false);

// Room kept on the disk, from a recording's start, for its last meta.json: a disk that fills
// during the recording still takes it. False with errno set.
bool meta_room_keep(int dir);
// meta.json replaced whole; on a full disk the room kept for it is given up first.
bool meta_replace(int dir, const std::string& text);
// The room given up, once the last meta.json is written.
void meta_room_drop(int dir);
