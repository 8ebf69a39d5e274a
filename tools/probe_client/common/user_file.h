#pragma once

// Files the tool opens by a path a user gave (the view's token, a certificate, its key). What is
// no regular file is refused at once: a FIFO there would hold the start forever without a word,
// a device or a socket is no file of ours. A secret must be this user's and readable by it alone.

#include <optional>
#include <string>

#include <sys/stat.h>

#include "common/unique_fd.h"

struct opened_file {
  unique_fd fd;
  struct stat st {};
};

// `path` opened for reading without blocking and, unless `follow`, without following a symlink
// at its end; nullopt with a message naming `what` ("the view's token") when it cannot be opened
// or is no regular file. errno is that of open() when the file is missing (ENOENT).
std::optional<opened_file> open_regular_file(const std::string& path, const std::string& what, bool follow,
                                             std::string* error);

// Empty when `st` is this user's and no one else may read or change it, else what is wrong
// ("mode 644", "mode 600, another owner").
std::string secret_mode_problem(const struct stat& st);

// The whole file, at most `limit` bytes; nullopt with a message when it is longer or unreadable.
std::optional<std::string> read_all(const opened_file& file, const std::string& path, size_t limit, std::string* error);

// Writes `bytes` to `path` as a new file readable by this user alone: through a temporary name in
// the same directory, synced and renamed, so that a kill at any moment leaves the old file or the
// new one, whole. `exclusive`: only where no file is yet (linked, not renamed, in place): false
// with errno EEXIST when one is. False with a message.
bool write_secret_file(const std::string& path, const std::string& bytes, bool exclusive, std::string* error);
