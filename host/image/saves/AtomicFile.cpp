// SPDX-License-Identifier: MIT
// The replacement behind every save. A path is resolved one link at a time
// relative to open folders, so the kernel checks every folder on the way and
// the protected-link rule is applied here to each link followed, whatever the
// machine's setting; the file found is opened for writing as `>` opens it
// before anything is staged. All changes to files go through one call table.
#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace hostimage {
namespace {

// Links followed before a save gives up, the kernel's own limit.
constexpr int kMaxLinks = 40;
// The longest name a folder takes when it does not say (NAME_MAX on Linux).
constexpr long kNameMax = 255;
// Random letters ending a temporary name: 62^6 names to choose from.
constexpr size_t kRandomLetters = 6;
// Names tried before creating a temporary file gives up.
constexpr int kTempAttempts = 100;
// Bytes copied at a time when staged contents are written in place.
constexpr size_t kCopyChunk = size_t(1) << 20;

int SysOpenat(int folder, const char* name, int flags, mode_t mode) {
  return openat(folder, name, flags, mode);
}
ssize_t SysWrite(int fd, const void* data, size_t size) { return write(fd, data, size); }
ssize_t SysPwrite(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}
int SysFtruncate(int fd, off_t size) { return ftruncate(fd, size); }
int SysFchown(int fd, uid_t owner, gid_t group) { return fchown(fd, owner, group); }
int SysFchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
int SysFsync(int fd) { return fsync(fd); }
int SysRenameat(int fromFolder, const char* from, int toFolder, const char* to) {
  return renameat(fromFolder, from, toFolder, to);
}
int SysUnlinkat(int folder, const char* name, int flags) { return unlinkat(folder, name, flags); }
int SysFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return fsetxattr(fd, name, value, size, flags);
}

const SaveCalls kSystemCalls = {SysOpenat, SysWrite,     SysPwrite, SysFtruncate, SysFchown,
                                SysFchmod, SysFsetxattr, SysFsync,  SysRenameat,  SysUnlinkat};
std::atomic<const SaveCalls*> g_calls{&kSystemCalls};

const SaveCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

bool FailErrno(char* error) {
  std::snprintf(error, kErrorSize, "%s", std::strerror(errno));
  return false;
}

bool Fail(char* error, const char* reason) {
  std::snprintf(error, kErrorSize, "%s", reason);
  return false;
}

void CloseKeepingErrno(int fd) {
  const int saved = errno;
  if (fd >= 0) close(fd);
  errno = saved;
}

// Letters for a temporary name, from the kernel's random source when it has
// one ready and from the clock otherwise (O_EXCL makes a clash harmless).
void RandomLetters(char* out) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[kRandomLetters];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long mix = (unsigned long)now.tv_nsec ^ ((unsigned long)getpid() << 16) ^
                        (unsigned long)counter.fetch_add(7919);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005ul + 1442695040888963407ul;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (size_t i = 0; i < kRandomLetters; ++i) out[i] = kLetters[bytes[i] % 62];
}

// Creates ".NAME.XXXXXX" in folder with mode (less the umask), NAME cut short
// (never inside a UTF-8 character) so the whole fits the folder's longest
// name. The descriptor, or -1 with errno; *temp receives the name.
int CreateTemp(int folder, const char* name, mode_t mode, char** temp) {
  long max = fpathconf(folder, _PC_NAME_MAX);
  if (max <= 0 || max > kNameMax) max = kNameMax;
  const size_t room = size_t(max) - 2 - kRandomLetters;
  size_t keep = std::strlen(name);
  if (keep > room) {
    keep = room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  char* text = static_cast<char*>(std::malloc(keep + kRandomLetters + 3));
  if (text == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  text[0] = '.';
  std::memcpy(text + 1, name, keep);
  text[keep + 1] = '.';
  text[keep + 2 + kRandomLetters] = '\0';
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    RandomLetters(text + keep + 2);
    const int fd =
        Calls().openat(folder, text, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *temp = text;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  const int saved = errno;
  std::free(text);
  errno = saved;
  return -1;
}

// A nameless file in the temporary folder, for contents staged away from a
// folder that takes no new file. The descriptor, or -1 with errno.
int CreateStaging() {
  const char* dir = secure_getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  const int fd = Calls().openat(AT_FDCWD, dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without nameless files: a named one, removed at once.
  const int folder = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  char* name = nullptr;
  const int named = CreateTemp(folder, "save", 0600, &name);
  if (named >= 0) Calls().unlinkat(folder, name, 0);
  std::free(name);
  CloseKeepingErrno(folder);
  return named;
}

// Opens the folder part of text (everything up to its last slash) relative to
// at. The path ends in "/." so that a link naming the folder is followed as a
// folder on the way, as the kernel follows it for `>`. Unreadable folders are
// opened as paths only; *readable says which.
int OpenFolder(int at, const char* text, size_t length, bool* readable) {
  char* path = static_cast<char*>(std::malloc(length + 2));
  if (path == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(path, text, length);
  std::memcpy(path + length, ".", 2);
  int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int saved = errno;
  std::free(path);
  errno = saved;
  return fd;
}

// The name under which a file's access control list is kept.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives file to the access control list of file from, if from has one. False
// with errno when the list cannot be read or set.
bool CopyAcl(int from, int to) {
  const ssize_t size = fgetxattr(from, kAccessAcl, nullptr, 0);
  if (size < 0) return errno == ENODATA || errno == ENOTSUP;
  void* acl = std::malloc(size_t(size) + 1);
  if (acl == nullptr) {
    errno = ENOMEM;
    return false;
  }
  const ssize_t got = fgetxattr(from, kAccessAcl, acl, size_t(size) + 1);
  const bool ok = got >= 0 && Calls().fsetxattr(to, kAccessAcl, acl, size_t(got), 0) == 0;
  const int saved = errno;
  std::free(acl);
  errno = saved;
  return ok;
}

// The protected-link rule: a link in a sticky, world-writable folder is
// followed only when the saver or the folder's owner owns it.
bool MayFollow(const struct stat& folder, const struct stat& link) {
  const mode_t shared = S_ISVTX | S_IWOTH;
  if ((folder.st_mode & shared) != shared) return true;
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

}  // namespace

const SaveCalls& SystemSaveCalls() { return kSystemCalls; }

void SetSaveCalls(const SaveCalls* calls) {
  g_calls.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

CAtomicFile::~CAtomicFile() { Abort(); }

bool CAtomicFile::Open(const char* path, char* error) {
  Abort();
  if (!Resolve(path, error) || !Stage(error)) {
    Abort();
    return false;
  }
  return true;
}

// Finds the folder and name a save writes, following links as the kernel
// would with the protected-link rule on, and opens an existing file for
// writing. Leaves folder_, name_ and old_ set.
bool CAtomicFile::Resolve(const char* path, char* error) {
  if (*path == '\0') {
    errno = ENOENT;
    return FailErrno(error);
  }
  char* text = strdup(path);  // the path still to resolve, relative to folder_
  if (text == nullptr) return Fail(error, "not enough memory");
  int links = 0;
  bool ok = false;
  for (;;) {
    const char* slash = std::strrchr(text, '/');
    const size_t length = slash != nullptr ? size_t(slash - text) + 1 : 0;
    const char* base = text + length;
    if (*base == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
      errno = EISDIR;
      FailErrno(error);
      break;
    }
    bool readable = false;
    const int folder = OpenFolder(folder_ >= 0 ? folder_ : AT_FDCWD, text, length, &readable);
    if (folder < 0) {
      FailErrno(error);
      break;
    }
    CloseKeepingErrno(folder_);
    folder_ = folder;
    syncFolder_ = readable;
    std::memmove(text, base, std::strlen(base) + 1);
    struct stat st;
    if (fstatat(folder_, text, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        ok = true;  // a new file
      else
        FailErrno(error);
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        FailErrno(error);
        break;
      }
      // The link itself, so that its owner and its text come from one inode.
      const int link = openat(folder_, text, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat folderStat, linkStat;
      if (link < 0 || fstat(link, &linkStat) != 0 || fstat(folder_, &folderStat) != 0) {
        FailErrno(error);
        CloseKeepingErrno(link);
        break;
      }
      if (!S_ISLNK(linkStat.st_mode)) {  // replaced since: look again
        close(link);
        continue;
      }
      if (!MayFollow(folderStat, linkStat)) {
        close(link);
        Fail(error, "Permission denied (another user's link in a sticky folder)");
        break;
      }
      char target[PATH_MAX];
      const ssize_t n = readlinkat(link, "", target, sizeof target);
      CloseKeepingErrno(link);
      if (n < 0 || size_t(n) >= sizeof target) {
        if (n >= 0) errno = ENAMETOOLONG;
        FailErrno(error);
        break;
      }
      target[n] = '\0';
      char* next = strdup(target);
      if (next == nullptr) {
        Fail(error, "not enough memory");
        break;
      }
      std::free(text);
      text = next;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      Fail(error, "not a regular file");
      break;
    }
    // Opened as `>` opens it, less the truncation: the kernel decides whether
    // the saver may write this file. O_NONBLOCK: a FIFO put here since the
    // check must not hang the save.
    old_ = openat(folder_, text,
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (old_ < 0 && errno == ELOOP && ++links <= kMaxLinks) continue;  // became a link
    struct stat opened;
    if (old_ < 0 || fstat(old_, &opened) != 0) {
      FailErrno(error);
      break;
    }
    if (!S_ISREG(opened.st_mode)) {
      Fail(error, "not a regular file");
      break;
    }
    ok = true;
    break;
  }
  if (ok) {
    name_ = text;
    return true;
  }
  std::free(text);
  return false;
}

// Creates the file the contents go to, and chooses between a rename and a
// write in place: the rename is used only when the new file can carry the old
// one's owner, group and mode and the old one has no other hard link.
bool CAtomicFile::Stage(char* error) {
  struct stat old {};
  if (old_ >= 0 && fstat(old_, &old) != 0) return FailErrno(error);
  inPlace_ = old_ >= 0 && old.st_nlink > 1;
  // A new file is created with the mode and group a plain create gives it;
  // a replacement starts private and takes the old file's at once.
  fd_ = CreateTemp(folder_, name_, old_ >= 0 ? 0600 : 0666, &temp_);
  if (fd_ < 0) {
    if (old_ < 0 || (errno != EACCES && errno != EPERM)) return FailErrno(error);
    // The folder takes no new file, but the old one may be written.
    const int refused = errno;
    inPlace_ = true;
    fd_ = CreateStaging();
    if (fd_ < 0) {
      errno = refused;
      return FailErrno(error);
    }
    return true;
  }
  if (old_ < 0) return true;
  struct stat temp {};
  if (!inPlace_ && fstat(fd_, &temp) != 0) return FailErrno(error);
  if (!inPlace_ && (temp.st_uid != old.st_uid || temp.st_gid != old.st_gid) &&
      Calls().fchown(fd_, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return FailErrno(error);
    inPlace_ = true;  // the owner or group stays only in the old file
  }
  if (!inPlace_) {
    // Writes that follow clear set-user-ID as writing into the old file
    // would, for a saver without the privilege to keep it.
    const mode_t mode = old.st_mode & 07777;
    if (Calls().fchmod(fd_, mode) != 0) return FailErrno(error);
    // After the mode, which would otherwise change the list's mask.
    if (!CopyAcl(old_, fd_)) inPlace_ = true;
  }
  return true;
}

bool CAtomicFile::Write(const void* data, size_t size, char* error) {
  if (fd_ < 0) return Fail(error, "no file is open");
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size != 0) {
    const ssize_t n = Calls().write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return FailErrno(error);
    }
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

// Writes the staged contents over the old file from its start, then cuts it
// to their length and syncs it. Not atomic: a failure part way leaves a mix.
bool CAtomicFile::CopyInPlace(char* error) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return FailErrno(error);
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kCopyChunk));
  if (buffer == nullptr) return Fail(error, "not enough memory");
  bool ok = true;
  for (off_t at = 0; ok && at < st.st_size;) {
    const size_t want = size_t(st.st_size - at) < kCopyChunk ? size_t(st.st_size - at) : kCopyChunk;
    const ssize_t got = pread(fd_, buffer, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      ok = FailErrno(error);
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t n = Calls().pwrite(old_, buffer + done, size_t(got - done), at + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        ok = FailErrno(error);
      } else {
        done += n;
      }
    }
    at += got;
  }
  std::free(buffer);
  if (ok && Calls().ftruncate(old_, st.st_size) != 0) ok = FailErrno(error);
  if (ok && Calls().fsync(old_) != 0) ok = FailErrno(error);
  return ok;
}

bool CAtomicFile::Commit(char* error) {
  if (fd_ < 0) return Fail(error, "no file is open");
  bool ok = true;
  if (!inPlace_) {
    // The contents reach the disk before the rename makes them the file.
    if (Calls().fsync(fd_) != 0) {
      FailErrno(error);
      Abort();
      return false;
    }
    if (Calls().renameat(folder_, temp_, folder_, name_) == 0) {
      std::free(temp_);
      temp_ = nullptr;
      // The rename itself reaches the disk with the folder's entry.
      if (syncFolder_ && Calls().fsync(folder_) != 0 && errno != EINVAL) ok = FailErrno(error);
      Abort();
      return ok;
    }
    // A sticky folder may refuse the rename of a file the saver may write.
    if (old_ < 0 || (errno != EPERM && errno != EACCES)) ok = FailErrno(error);
    inPlace_ = true;
  }
  if (ok) ok = CopyInPlace(error);
  Abort();
  return ok;
}

void CAtomicFile::Abort() {
  const int saved = errno;
  if (fd_ >= 0) close(fd_);
  if (temp_ != nullptr && folder_ >= 0) Calls().unlinkat(folder_, temp_, 0);
  if (old_ >= 0) close(old_);
  if (folder_ >= 0) close(folder_);
  fd_ = old_ = folder_ = -1;
  std::free(temp_);
  std::free(name_);
  temp_ = name_ = nullptr;
  inPlace_ = syncFolder_ = false;
  errno = saved;
}

}  // namespace hostimage
