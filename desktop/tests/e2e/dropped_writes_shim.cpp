// A library preloaded (LD_PRELOAD) into a child of the end-to-end tests: the disk drops the
// writes of the recording's chunk files, as a failing disk or a lost network mount does. A
// write(2) into a chunk file being written ("<id>.bin.tmp" under "failed_chunks/" or
// "pending_chunks/") answers that every byte was written, and
//   PELLIX_DROP_WRITES=empty   writes none of them (the file reads back empty);
//   PELLIX_DROP_WRITES=short   writes the first half of what one call asks (the file is cut
//                              short: the chunk files are written with one call each).
// Every other write, and every write while the variable is unset, goes through unchanged.
// Thread-safe: it keeps no state of its own.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

WriteFn real_write() {
  static const WriteFn fn = reinterpret_cast<WriteFn>(::dlsym(RTLD_NEXT, "write"));
  return fn;
}

bool chunk_file_being_written(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string_view path(target, static_cast<std::size_t>(n));
  return path.ends_with(".bin.tmp") && (path.find("/failed_chunks/") != std::string_view::npos ||
                                        path.find("/pending_chunks/") != std::string_view::npos);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const char* mode = std::getenv("PELLIX_DROP_WRITES");
  if (mode == nullptr || size == 0 || !chunk_file_being_written(fd)) {
    return real_write()(fd, data, size);
  }
  if (std::strcmp(mode, "short") == 0) {
    const size_t kept = size / 2;
    size_t written = 0;
    while (written < kept) {
      const ssize_t n = real_write()(fd, static_cast<const char*>(data) + written, kept - written);
      if (n < 0) return n;
      written += static_cast<size_t>(n);
    }
  }
  return static_cast<ssize_t>(size);
}
