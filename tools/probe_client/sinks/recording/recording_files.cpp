/*
 * Directory and file operations under a recording: claiming or making its directory, emptying it,
 * and replacing small files whole. Once a directory is open, work goes through its descriptor and
 * names relative to it, so it stays with that directory even if the path changes. Failures come
 * back as false, an empty descriptor or a dir_claim, with errno kept for the message or for the
 * caller's next decision.
 */
#include "sinks/recording/recording_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/client_clock.h"

namespace {

// Recordings are kept by whoever scanned; the umask decides who else may read them.
constexpr mode_t file_mode = 0666;
constexpr mode_t dir_mode = 0777;
constexpr char room_name[] = ".meta.json.room";
constexpr size_t room_bytes = 64 * 1024;
// The page makes at most this many names for one moment before it gives up.
constexpr int fresh_tries = 10000;

// Reads errno, so it must run before another call can change it.
std::string why(const std::string& path) { return path + ": " + std::strerror(errno); }

std::string entries_text(size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

std::string not_empty_text(const std::string& path, size_t entries) {
  return path + " already holds " + entries_text(entries) +
         " (a recording?): give a new or empty directory, or --overwrite to replace what it holds";
}

// Why `path` can take no recording, or empty: it is a link, or no directory.
std::string kind_problem(const std::string& path, const struct stat64& st) {
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link: give the directory itself (no recording is written through a link)";
  if (!S_ISDIR(st.st_mode)) return path + " exists and is not a directory";
  return "";
}

}  // namespace

// A link as the last part of the path makes this fail; links further up are followed.
unique_fd dir_open(const std::string& path) {
  return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE));
}

bool dir_entries(int dir, std::vector<std::string>* names) {
  // fdopendir owns the descriptor it is given: a copy, so that the caller's stays open.
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return false;
  }
  // The copy shares its read position with the caller's descriptor, so an earlier listing would
  // otherwise leave this one starting at the end.
  rewinddir(listing);
  names->clear();
  // readdir64 returns null both at the end and on an error; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const dirent64* e = readdir64(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
    errno = 0;
  }
  const int problem = errno;
  closedir(listing);
  errno = problem;
  return problem == 0;
}

// Changes nothing on disk. A missing path counts as taken, since dir_claim_for_recording can make
// it; refused is for a path of the wrong kind or with contents, failed for a system call that did
// not work.
dir_claim dir_check_for_recording(const std::string& path, bool overwrite, std::string* message) {
  struct stat64 st {};
  if (lstat64(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return dir_claim::taken;
    *message = "cannot use " + why(path);
    return dir_claim::failed;
  }
  if (std::string problem = kind_problem(path, st); !problem.empty()) {
    *message = problem;
    return dir_claim::refused;
  }
  const unique_fd dir = dir_open(path);
  std::vector<std::string> names;
  if (!dir || !dir_entries(dir.get(), &names)) {
    *message = "cannot read " + why(path);
    return dir_claim::failed;
  }
  if (!names.empty() && !overwrite) {
    *message = not_empty_text(path, names.size());
    return dir_claim::refused;
  }
  return dir_claim::taken;
}

// Goes by the directory it has opened, not by an earlier check. *dir can hold an open descriptor
// even when the answer is refused or failed, so callers must go by the result.
dir_claim dir_claim_for_recording(const std::string& path, bool overwrite, unique_fd* dir, std::string* message) {
  std::error_code problem;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, problem);
  // EEXIST is let through here: the open that follows finds out whether what exists is a
  // directory.
  if (problem || (mkdir(path.c_str(), dir_mode) != 0 && errno != EEXIST)) {
    *message = "cannot make " + path + ": " + (problem ? problem.message() : std::strerror(errno));
    return dir_claim::failed;
  }
  *dir = dir_open(path);
  if (!*dir) {
    struct stat64 st {};
    // Taken from errno before lstat64 can overwrite it. A link or a plain file at the path ends up
    // here.
    const bool known = errno == ELOOP || errno == ENOTDIR;
    *message = known && lstat64(path.c_str(), &st) == 0 ? kind_problem(path, st) : "cannot open " + why(path);
    // kind_problem is empty if the path has become a directory since the open failed.
    if (message->empty()) *message = "cannot open " + why(path);
    return known ? dir_claim::refused : dir_claim::failed;
  }
  std::vector<std::string> names;
  if (!dir_entries(dir->get(), &names)) {
    *message = "cannot read " + why(path);
    return dir_claim::failed;
  }
  if (names.empty()) return dir_claim::taken;
  if (!overwrite) {
    *message = not_empty_text(path, names.size());
    return dir_claim::refused;
  }
  size_t removed = 0;
  if (!dir_clear(dir->get(), &removed)) {
    *message = "--overwrite: cannot empty " + why(path);
    return dir_claim::failed;
  }
  std::fprintf(stderr, "probe_client: --overwrite: removed the %s %s held, for the new recording\n",
               entries_text(removed).c_str(), path.c_str());
  return dir_claim::taken;
}

// Colons become dashes, so 10:20:30 reads 10-20-30. Two calls close together can give the same
// name; dir_make_fresh then numbers the second.
std::string recording_base_name() {
  std::string stamp = utc_now().substr(0, 19);
  for (char& c : stamp)
    if (c == ':') c = '-';
  return "probe-" + stamp;
}

std::optional<std::string> dir_make_fresh(const std::string& root, const std::string& base, unique_fd* dir,
                                          std::string* error) {
  std::error_code problem;
  std::filesystem::create_directories(root, problem);
  if (problem) {
    *error = "cannot make " + root + ": " + problem.message();
    return std::nullopt;
  }
  // Tries base, base-2, base-3 and so on. mkdir both tests and takes the name in one step, so two
  // callers cannot get the same directory.
  for (int k = 1; k <= fresh_tries; ++k) {
    const std::string path =
        (std::filesystem::path(root) / (k == 1 ? base : base + "-" + std::to_string(k))).string();
    if (mkdir(path.c_str(), dir_mode) != 0) {
      if (errno == EEXIST) continue;
      *error = "cannot make " + why(path);
      return std::nullopt;
    }
    *dir = dir_open(path);
    if (!*dir) {
      *error = "cannot open " + why(path);
      return std::nullopt;
    }
    return path;
  }
  *error = "cannot make a new directory in " + root + ": " + base + " and its " + std::to_string(fresh_tries - 1) +
           " numbered names are taken";
  return std::nullopt;
}

// Empties the directory but leaves it in place. A failure midway leaves the earlier entries gone,
// with *removed telling how many.
bool dir_clear(int dir, size_t* removed) {
  std::vector<std::string> names;
  if (!dir_entries(dir, &names)) return false;
  for (const std::string& name : names) {
    // unlinkat takes a link itself away, never what it points to.
    if (unlinkat(dir, name.c_str(), 0) == 0) {
      ++*removed;
      continue;
    }
    // Unlinking a directory gives EISDIR on Linux and EPERM by POSIX. A file that merely may not
    // be removed can give EPERM too; it then fails the O_DIRECTORY open below.
    if (errno != EISDIR && errno != EPERM) return false;
    const unique_fd inner(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE));
    // Counted apart, so a file and a folder of five files make *removed 2, not 7.
    size_t inside = 0;
    if (!inner || !dir_clear(inner.get(), &inside) || unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return false;
    ++*removed;
  }
  return true;
}

// O_EXCL makes this fail with EEXIST when the name is there in any form, a dangling link included.
unique_fd file_create(int dir, const std::string& name) {
  return unique_fd(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, file_mode));
}

// O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The type is checked on the open
// descriptor, so it is that of the very file returned. `flags` must not hold O_CREAT, as no mode
// is passed.
unique_fd file_open_regular(int dir, const std::string& name, int flags) {
  unique_fd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_LARGEFILE));
  struct stat64 st {};
  if (!fd || fstat64(fd.get(), &st) != 0) return unique_fd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return unique_fd();
  }
  // Reads and writes of a regular file block as they should.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A write may take only part: if 60 of 100 bytes go, the next round writes the other 40. On
// failure, what was already written stays in the file.
bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing sets no errno; as ENOSPC it counts as a full disk in meta_replace.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string part_name(const std::string& name) { return "." + name + ".part"; }

// A part file left by a crash is removed and the creation tried once more. A name can therefore
// have only one writer at a time, or one would delete the other's part.
unique_fd part_create(int dir, const std::string& name) {
  const std::string part = part_name(name);
  unique_fd fd = file_create(dir, part);
  if (!fd && errno == EEXIST && unlinkat(dir, part.c_str(), 0) == 0) fd = file_create(dir, part);
  return fd;
}

// The part lies in the same directory, so the rename swaps it in at once: readers find the old
// file or the new one, whole.
bool part_commit(int dir, const std::string& name) {
  return renameat(dir, part_name(name).c_str(), dir, name.c_str()) == 0;
}

// Keeps errno, so that callers can clean up first and still report what went wrong.
void part_drop(int dir, const std::string& name) {
  const int saved = errno;
  unlinkat(dir, part_name(name).c_str(), 0);
  errno = saved;
}

bool file_replace(int dir, const std::string& name, const std::string& bytes, bool sync) {
  unique_fd fd = part_create(dir, name);
  if (!fd) return false;
  const bool written = write_all(fd.get(), bytes.data(), bytes.size()) && (!sync || fsync(fd.get()) == 0);
  // Saved because close may change it. close is checked as well, since some file systems report a
  // failed write only there; release keeps unique_fd from closing a second time.
  const int problem = errno;
  const bool closed = close(fd.release()) == 0;
  if (!written || !closed) {
    if (!written) errno = problem;
    part_drop(dir, name);
    return false;
  }
  if (!part_commit(dir, name)) {
    part_drop(dir, name);
    return false;
  }
  return true;
}

// Real zeros are written, as a sparse file would reserve no blocks. Fails if the room file already
// exists.
bool meta_room_keep(int dir) {
  const unique_fd room = file_create(dir, room_name);
  const std::string zeros(room_bytes, '\0');
  return room && write_all(room.get(), zeros.data(), zeros.size());
}

// The old meta.json stays until the rename, so a replacement needs space for both. On a full disk
// or quota the room file is given up and the write tried once more; with the room gone, a later
// full disk gets no such help.
bool meta_replace(int dir, const std::string& text) {
  if (file_replace(dir, recording_meta_file, text)) return true;
  if (errno != ENOSPC && errno != EFBIG && errno != EDQUOT) return false;
  unlinkat(dir, room_name, 0);
  return file_replace(dir, recording_meta_file, text);
}

void meta_room_drop(int dir) { unlinkat(dir, room_name, 0); }
