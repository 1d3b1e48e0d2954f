// The atomic replacement behind every save: a temporary file in the folder of
// the file replaced, written, synced, renamed over it, and the folder synced so
// that the rename itself reaches the disk.
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostimage {
namespace {

void FailErrno(char* error) { std::snprintf(error, kErrorSize, "%s", std::strerror(errno)); }

// The permission bits a new file gets from the process's umask. Read from
// /proc where it is shown, so that no other thread sees a changed umask.
mode_t CreationMode() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr)
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return 0666 & ~mode_t(mask);
  }
  const mode_t mask = umask(022);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

CAtomicFile::~CAtomicFile() { Abort(); }

bool CAtomicFile::Open(const char* path, char* error) {
  Abort();
  // A symbolic link stays: the file it names is the one replaced.
  struct stat st;
  target_ = nullptr;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) target_ = realpath(path, nullptr);
  if (target_ == nullptr) target_ = strdup(path);
  if (target_ == nullptr) {
    std::snprintf(error, kErrorSize, "not enough memory");
    return false;
  }
  const bool exists = stat(target_, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    std::snprintf(error, kErrorSize, "not a regular file");
    Abort();
    return false;
  }
  const char* slash = std::strrchr(target_, '/');
  folderLength_ = slash != nullptr ? size_t(slash - target_) + 1 : 0;
  const char* base = target_ + folderLength_;
  const size_t tempSize = folderLength_ + std::strlen(base) + 16;
  temp_ = static_cast<char*>(std::malloc(tempSize));
  if (temp_ == nullptr) {
    std::snprintf(error, kErrorSize, "not enough memory");
    Abort();
    return false;
  }
  std::snprintf(temp_, tempSize, "%.*s.%s.XXXXXX", int(folderLength_), target_, base);
  fd_ = mkostemp(temp_, O_CLOEXEC);
  if (fd_ < 0) {
    FailErrno(error);
    std::free(temp_);
    temp_ = nullptr;
    Abort();
    return false;
  }
  // The mode an ordinary create or overwrite would have left.
  const mode_t mode = exists ? (st.st_mode & 07777) : CreationMode();
  if (fchmod(fd_, mode) != 0) {
    FailErrno(error);
    Abort();
    return false;
  }
  return true;
}

bool CAtomicFile::Write(const void* data, size_t size, char* error) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size != 0) {
    const ssize_t n = write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      FailErrno(error);
      return false;
    }
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

bool CAtomicFile::Commit(char* error) {
  if (fd_ < 0) {
    std::snprintf(error, kErrorSize, "no file is open");
    return false;
  }
  if (fsync(fd_) != 0) {
    FailErrno(error);
    Abort();
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 || rename(temp_, target_) != 0) {
    FailErrno(error);
    Abort();
    return false;
  }
  std::free(temp_);
  temp_ = nullptr;
  // The rename itself reaches the disk with the folder's entry.
  char* folder = strndup(target_, folderLength_ != 0 ? folderLength_ : 1);
  if (folder != nullptr) {
    const int dir = open(folderLength_ != 0 ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    std::free(folder);
  }
  std::free(target_);
  target_ = nullptr;
  return true;
}

void CAtomicFile::Abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (temp_ != nullptr) unlink(temp_);
  std::free(temp_);
  temp_ = nullptr;
  std::free(target_);
  target_ = nullptr;
}

}  // namespace hostimage
