/*
 * Opens, checks, reads and writes files named by the user. Reading goes from open_regular_file,
 * whose opened_file carries both the descriptor and its stat data, to secret_mode_problem for the
 * owner and mode, and to read_all for the bytes. write_secret_file fills a temporary file and puts
 * it in place in one step. Failures come back as a message in `error`.
 */
#include "common/user_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  return "no regular file";
}

}  // namespace

std::optional<opened_file> open_regular_file(const std::string& path, const std::string& what, bool follow,
                                             std::string* error) {
  opened_file file;
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  file.fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!file.fd) {
    // Kept because the stat calls and string building below may change errno, which the caller is
    // to see as open() left it.
    const int why = errno;
    // A socket cannot be opened at all (ENXIO): say what it is, as for the others.
    if (why == ENXIO && (follow ? stat(path.c_str(), &file.st) : lstat(path.c_str(), &file.st)) == 0 &&
        !S_ISREG(file.st.st_mode)) {
      *error = path + " is " + kind_of(file.st.st_mode) + ", not a file: " + what + " must be a regular file";
    } else {
      *error = "cannot read " + what + " from " + path + ": " +
               (why == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(why));
    }
    errno = why;
    return std::nullopt;
  }
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) {
    *error = path + " is " + kind_of(file.st.st_mode) + ", not a file: " + what + " must be a regular file";
    // Tells a file of the wrong kind from a missing one (ENOENT).
    errno = EINVAL;
    return std::nullopt;
  }
  // Reads of a regular file never block; the flag has done its part.
  fcntl(file.fd.get(), F_SETFL, 0);
  return file;
}

std::string secret_mode_problem(const struct stat& st) {
  // 077 covers all group and other bits: 0600 and 0400 pass, 0640 does not.
  if (st.st_uid == geteuid() && (st.st_mode & 077) == 0) return "";
  return "mode " + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
         std::to_string(st.st_mode & 7) + (st.st_uid != geteuid() ? ", another owner" : "");
}

std::optional<std::string> read_all(const opened_file& file, const std::string& path, size_t limit, std::string* error) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(file.fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so at most one chunk beyond the limit is ever held, however long
    // the file.
    if (bytes.size() > limit) {
      *error = path + " is longer than the " + std::to_string(limit) + " bytes such a file has";
      return std::nullopt;
    }
  }
}

bool write_secret_file(const std::string& path, const std::string& bytes, bool exclusive, std::string* error) {
  const std::filesystem::path target(path);
  // In the target's own directory, because neither rename nor link crosses file systems:
  // "keys/token" goes through "keys/.token.XXXXXX", whose X's mkostemp replaces.
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  unique_fd out(mkostemp(temporary.data(), O_CLOEXEC));  // 0600
  const auto failed = [&](const char* step) {
    *error = std::string("cannot ") + step + " " + path + ": " + std::strerror(errno);
    if (out) unlink(temporary.c_str());
    return false;
  };
  if (!out) return failed("write");
  // write() may take only part of the bytes; `done` marks where the next call goes on.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the name does, or a crash could leave the new name on an
  // incomplete file.
  if (fsync(out.get()) != 0) return failed("write");
  if (exclusive) {
    // link() fails with EEXIST if the name is taken, where rename() would replace the file; test
    // and placement are thus one step.
    const int linked = link(temporary.c_str(), path.c_str());
    const int why = errno;
    // Removed either way: after a successful link the file lives on under its final name.
    unlink(temporary.c_str());
    out.reset();
    if (linked != 0) {
      *error = "cannot put " + path + " in place: " + std::strerror(why);
      errno = why;
      return false;
    }
  } else {
    if (rename(temporary.c_str(), path.c_str()) != 0) return failed("put in place");
    out.reset();
  }
  // The rename itself lasts once the directory is synced.
  unique_fd dir(open((target.parent_path().empty() ? "." : target.parent_path().c_str()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened or synced is not reported; the file is already in place.
  if (dir) fsync(dir.get());
  return true;
}
