// SPDX-License-Identifier: MIT
// The replacement behind every save. A path is walked one component at a time
// relative to open folders, so the kernel checks every folder on the way and
// the protected-link rule is applied here to every link followed, whatever the
// machine's setting. Procfs's links to open files are opened as the kernel
// opens them, since their text names no file. The file found is opened for
// writing as `>` opens it, but never created, before anything is staged. All
// system calls of a save go through one call table, and saves in progress are
// listed so that a process about to exit can end them cleanly.
#include "AtomicFile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FileSizeLimit.h"

namespace hostimage {
namespace {

// A save is its opener's: a child forked in the middle of one (from a
// progress function, or with a result made as its output) shares the
// temporary file's descriptor and name, and must neither write through it,
// commit it nor remove it.
const char kOtherProcess[] = "the save belongs to the process that began it";

// Links followed (and names that changed under a save and were looked at
// again) before a save gives up, the kernel's own limit for links.
constexpr int kMaxLinks = 40;
// The longest name a folder takes when it does not say (NAME_MAX on Linux).
constexpr long kNameMax = 255;
// Random letters ending a temporary name: 62^6 names to choose from.
constexpr size_t kRandomLetters = 6;
// Names tried before creating a temporary file gives up.
constexpr int kTempAttempts = 100;
// Bytes copied at a time when staged contents are written in place.
constexpr size_t kCopyChunk = size_t(1) << 20;
// Saves at once that an exit can clean up after; more run untracked.
constexpr int kTrackedSaves = 64;
// How long an exit waits between two looks at a save that is committing.
constexpr long kExitPollNanoseconds = 1000000;

int SysOpenat(int folder, const char* name, int flags, mode_t mode) {
  return openat(folder, name, flags, mode);
}
int SysFstat(int fd, struct stat* st) { return fstat(fd, st); }
int SysFstatfs(int fd, struct statfs* st) { return fstatfs(fd, st); }
ssize_t SysReadlinkat(int folder, const char* name, char* text, size_t size) {
  return readlinkat(folder, name, text, size);
}
ssize_t SysWrite(int fd, const void* data, size_t size) { return write(fd, data, size); }
ssize_t SysPread(int fd, void* data, size_t size, off_t offset) {
  return pread(fd, data, size, offset);
}
ssize_t SysPwrite(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}
int SysFallocate(int fd, int mode, off_t offset, off_t length) {
  return fallocate(fd, mode, offset, length);
}
int SysFtruncate(int fd, off_t size) { return ftruncate(fd, size); }
int SysFchown(int fd, uid_t owner, gid_t group) { return fchown(fd, owner, group); }
int SysFchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
ssize_t SysFgetxattr(int fd, const char* name, void* value, size_t size) {
  return fgetxattr(fd, name, value, size);
}
int SysFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return fsetxattr(fd, name, value, size, flags);
}
int SysFsync(int fd) { return fsync(fd); }
int SysRenameat(int fromFolder, const char* from, int toFolder, const char* to) {
  return renameat(fromFolder, from, toFolder, to);
}
int SysUnlinkat(int folder, const char* name, int flags) { return unlinkat(folder, name, flags); }

const SaveCalls kSystemCalls = {SysOpenat,    SysFstat,  SysFstatfs,  SysReadlinkat,
                                SysWrite,     SysPread,  SysPwrite,   SysFallocate,
                                SysFtruncate, SysFchown, SysFchmod,   SysFgetxattr,
                                SysFsetxattr, SysFsync,  SysRenameat, SysUnlinkat};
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

// The saves in progress. A save claims an entry before it creates its
// temporary file and publishes the file's name in it; an exit abandons every
// staging save (removing its temporary file itself) and waits for the others.
enum SlotState { kFree, kClaimed, kStaging, kCommitting, kAbandoned };
struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> pid{0};     // the process that claimed it (not a forked child)
  int folder = -1;               // a descriptor of the temporary file's folder
  char temp[kNameMax + 1] = {};  // its name; empty when it has none
};
Slot g_slots[kTrackedSaves];
std::atomic<bool> g_exiting{false};
constexpr int kUntracked = -1;

// Ends the saves in progress at the process's exit too, so that one that
// exits in the middle of a save (a progress function that calls os.exit)
// leaves no temporary file behind.
void FinishSavesAtExit() {
  static const bool registered = std::atexit(FinishSavesBeforeExit) == 0;
  (void)registered;
}

// An entry for a new save, kUntracked when all are taken; false with errno
// EINTR when the process is exiting and no save may start.
bool ClaimSlot(int* slot) {
  FinishSavesAtExit();
  *slot = kUntracked;
  for (int i = 0; i < kTrackedSaves; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    g_slots[i].pid.store(getpid());
    // After the claim: an exit either sees the claim (and its pid) and waits,
    // or is seen here.
    if (g_exiting.load()) {
      g_slots[i].state.store(kFree);
      errno = EINTR;
      return false;
    }
    *slot = i;
    return true;
  }
  return true;
}

// Makes a claimed entry name the temporary file (temp may be null), which an
// exit may from now on remove.
void PublishSlot(int slot, int folder, const char* temp) {
  if (slot == kUntracked) return;
  Slot& s = g_slots[slot];
  s.temp[0] = '\0';
  if (temp != nullptr && std::strlen(temp) <= size_t(kNameMax))
    s.folder = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (s.folder >= 0) std::memcpy(s.temp, temp, std::strlen(temp) + 1);
  s.state.store(kStaging);
}

// Moves a staging save on to its commit; false when an exit abandoned it.
bool BeginCommit(int slot) {
  if (slot == kUntracked) return true;
  int expected = kStaging;
  return g_slots[slot].state.compare_exchange_strong(expected, kCommitting);
}

// Takes the entry back for the save's own clean-up; false when an exit
// abandoned the save and removes its temporary file itself.
bool HoldSlot(int slot) {
  if (slot == kUntracked) return true;
  int state = g_slots[slot].state.load();
  while (state != kAbandoned && !g_slots[slot].state.compare_exchange_weak(state, kClaimed)) {
  }
  return state != kAbandoned;
}

void FreeSlot(int slot) {
  if (slot == kUntracked) return;
  Slot& s = g_slots[slot];
  CloseKeepingErrno(s.folder);
  s.folder = -1;
  s.state.store(kFree);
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

// The longest name folder takes.
long NameMax(int folder) {
  struct statfs fs {};
  if (Calls().fstatfs(folder, &fs) != 0 || fs.f_namelen <= 0 || fs.f_namelen > kNameMax)
    return kNameMax;
  return long(fs.f_namelen);
}

// Creates ".NAME.XXXXXX" in folder with mode (less the umask), NAME cut short
// (never inside a UTF-8 character) so the whole fits the folder's longest
// name. The descriptor, or -1 with errno; *temp receives the name.
int CreateTemp(int folder, const char* name, mode_t mode, char** temp) {
  const size_t room = size_t(NameMax(folder)) - 2 - kRandomLetters;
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

// The folder where contents are staged away from a folder that takes no new
// file: $TMPDIR, else /tmp.
const char* StagingFolder() {
  const char* dir = secure_getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// A nameless file in dir. The descriptor, or -1 with errno.
int CreateStaging(const char* dir) {
  const int fd = Calls().openat(AT_FDCWD, dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without nameless files: a named one, removed at once.
  const int folder = Calls().openat(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder < 0) return -1;
  char* name = nullptr;
  const int named = CreateTemp(folder, "save", 0600, &name);
  if (named >= 0) Calls().unlinkat(folder, name, 0);
  std::free(name);
  CloseKeepingErrno(folder);
  return named;
}

// The name under which a file's access control list is kept.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives file to the access control list of file from, if from has one. False
// with errno when the list cannot be read or set.
bool CopyAcl(int from, int to) {
  const ssize_t size = Calls().fgetxattr(from, kAccessAcl, nullptr, 0);
  if (size < 0) return errno == ENODATA || errno == ENOTSUP;
  void* acl = std::malloc(size_t(size) + 1);
  if (acl == nullptr) {
    errno = ENOMEM;
    return false;
  }
  const ssize_t got = Calls().fgetxattr(from, kAccessAcl, acl, size_t(size) + 1);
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

// Whether folder is on procfs, whose links to open files (/proc/PID/fd/N, and
// /dev/stdout through them) have a text that names no file.
bool OnProcfs(int folder) {
  struct statfs fs {};
  return Calls().fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Whether folder (on procfs) is this process's own folder of descriptors,
// /proc/self/fd or the calling thread's, whose links are descriptors the
// process holds.
bool IsOwnFdFolder(int folder) {
  struct stat at {};
  if (Calls().fstat(folder, &at) != 0) return false;
  static const char* const kOwn[] = {"/proc/self/fd", "/proc/thread-self/fd"};
  for (const char* own : kOwn) {
    const int fd = Calls().openat(AT_FDCWD, own, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    struct stat st {};
    const bool same =
        fd >= 0 && Calls().fstat(fd, &st) == 0 && st.st_dev == at.st_dev && st.st_ino == at.st_ino;
    CloseKeepingErrno(fd);
    if (same) return true;
  }
  return false;
}

// A copy of the process's own descriptor that name (a decimal number) gives,
// or -1 with errno EBADF when it is not open for writing: a write to it would
// fail so, as after the shell's `>&N`.
int DupOwnFd(const char* name) {
  char* end = nullptr;
  const long n = std::strtol(name, &end, 10);
  if (*name >= '0' && *name <= '9' && *end == '\0' && n <= INT_MAX) {
    const int flags = fcntl(int(n), F_GETFL);
    // A descriptor opened as a path only reads as O_RDONLY too.
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return fcntl(int(n), F_DUPFD_CLOEXEC, 0);
  }
  errno = EBADF;
  return -1;
}

// What a name in a folder is, looked at without following it.
enum class Found { kNothing, kLink, kFolder, kFile, kOther };

// Looks at name in folder: what it is, with a descriptor (O_PATH) of it in
// *fd and its status in *st. False with errno when it cannot be looked at.
bool LookAt(int folder, const char* name, Found* found, int* fd, struct stat* st) {
  *fd = Calls().openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (*fd < 0) {
    if (errno != ENOENT) return false;
    *found = Found::kNothing;
    return true;
  }
  if (Calls().fstat(*fd, st) != 0) {
    CloseKeepingErrno(*fd);
    *fd = -1;
    return false;
  }
  *found = S_ISLNK(st->st_mode)   ? Found::kLink
           : S_ISDIR(st->st_mode) ? Found::kFolder
           : S_ISREG(st->st_mode) ? Found::kFile
                                  : Found::kOther;
  return true;
}

// Whether a save must write into the old file instead of renaming a new one
// over it: the one place this is decided.
bool WritesInPlace(bool exists, bool openFile, bool otherLinks, bool noNewFile, bool ownerLost,
                   bool aclLost, bool renameRefused) {
  // A file reached through its open descriptor has no name to rename over;
  // other hard links would keep the old contents; and a rename cannot keep an
  // owner, group or list that the saver cannot give, nor pass a folder that
  // takes no new file or refuses the rename.
  return exists && (openFile || otherLinks || noNewFile || ownerLost || aclLost || renameRefused);
}

}  // namespace

// The path still to walk: its next component starts at text + at.
struct CAtomicFile::Walk {
  char* text = nullptr;  // malloc'ed
  size_t at = 0;
  int links = 0;  // links followed, and names looked at again, so far
};

// One component of the path being walked.
struct CAtomicFile::Component {
  char name[kNameMax + 1];
  size_t next;  // where the component after it starts in the walk's text
  bool last;    // nothing follows it
  bool slash;   // it is the last and a slash follows it: it must be a folder
};

// Splits the next component off walk's text. False with errno when there is
// none (the path names a folder) or it is too long.
bool CAtomicFile::NextComponent(const Walk& walk, Component* c) {
  const char* p = walk.text + walk.at;
  while (*p == '/') ++p;
  if (*p == '\0') {
    errno = EISDIR;
    return false;
  }
  const char* end = std::strchr(p, '/');
  if (end == nullptr) end = p + std::strlen(p);
  if (size_t(end - p) > size_t(kNameMax)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(c->name, p, size_t(end - p));
  c->name[end - p] = '\0';
  const char* after = end;
  while (*after == '/') ++after;
  c->last = *after == '\0';
  c->slash = c->last && after != end;
  c->next = size_t(after - walk.text);
  return true;
}

const SaveCalls& SystemSaveCalls() { return kSystemCalls; }

void SetSaveCalls(const SaveCalls* calls) {
  g_calls.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

void FinishSavesBeforeExit() {
  g_exiting.store(true);
  for (Slot& s : g_slots) {
    for (;;) {
      int state = s.state.load();
      if (state == kFree || state == kAbandoned) break;
      // A save of the process this one was forked from is not ended here
      // (a save of this one that has not stored its pid yet sees g_exiting).
      if (s.pid.load() != getpid()) break;
      if (state == kStaging && s.state.compare_exchange_strong(state, kAbandoned)) {
        if (s.temp[0] != '\0') Calls().unlinkat(s.folder, s.temp, 0);
        break;
      }
      // Claimed or committing: the save finishes its step (a copy in place
      // runs to its end) and frees the entry.
      const timespec pause = {0, kExitPollNanoseconds};
      nanosleep(&pause, nullptr);
    }
  }
}

CAtomicFile::Step CAtomicFile::Failed(char* error) {
  FailErrno(error);
  return Step::kFailed;
}

CAtomicFile::Step CAtomicFile::Failed(char* error, const char* reason) {
  Fail(error, reason);
  return Step::kFailed;
}

CAtomicFile::~CAtomicFile() { Abort(); }

bool CAtomicFile::InPlace() const {
  const Facts& f = facts_;
  return WritesInPlace(f.exists, f.openFile, f.otherLinks, f.noNewFile, f.ownerLost, f.aclLost,
                       f.renameRefused);
}

bool CAtomicFile::Open(const char* path, char* error) {
  Abort();
  pid_ = getpid();
  if (!ClaimSlot(&slot_)) return FailErrno(error);
  if (!Resolve(path, error) || !Stage(error)) {
    Abort();
    return false;
  }
  PublishSlot(slot_, folder_, temp_);
  return true;
}

// Finds the folder and name a save writes, following links as the kernel
// would with the protected-link rule on for every link, and opens an existing
// file for writing. Leaves folder_ and name_ set, and old_ for a file that
// exists (or fd_ for a pipe).
bool CAtomicFile::Resolve(const char* path, char* error) {
  Walk walk;
  bool ok = StartWalk(path, &walk, error);
  for (Step step = Step::kOn; ok && step == Step::kOn;) {
    Component c;
    if (!NextComponent(walk, &c)) {
      ok = FailErrno(error);
      break;
    }
    step = c.last ? LastComponent(&walk, c, error) : FolderComponent(&walk, c, error);
    ok = step != Step::kFailed;
  }
  std::free(walk.text);
  if (ok && !facts_.openFile && !stream_) OpenFolderForSync();
  return ok;
}

// The walk starts at the root for an absolute path, else at the current folder.
bool CAtomicFile::StartWalk(const char* path, Walk* walk, char* error) {
  if (*path == '\0') {
    errno = ENOENT;
    return FailErrno(error);
  }
  walk->text = strdup(path);
  if (walk->text == nullptr) return Fail(error, "not enough memory");
  return EnterFolder(
      Calls().openat(AT_FDCWD, path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0),
      error);
}

// Makes fd (a folder opened as a path, or -1 with errno) the folder walked.
bool CAtomicFile::EnterFolder(int fd, char* error) {
  if (fd < 0) return FailErrno(error);
  CloseKeepingErrno(folder_);
  folder_ = fd;
  return true;
}

// A folder on the way: entered, or the link there followed.
CAtomicFile::Step CAtomicFile::FolderComponent(Walk* walk, const Component& c, char* error) {
  if (std::strcmp(c.name, ".") == 0) {
    walk->at = c.next;
    return Step::kOn;
  }
  if (std::strcmp(c.name, "..") == 0) {
    walk->at = c.next;
    return EnterFolder(Calls().openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0), error)
               ? Step::kOn
               : Step::kFailed;
  }
  Found found;
  int fd = -1;
  struct stat st {};
  if (!LookAt(folder_, c.name, &found, &fd, &st)) return Failed(error);
  switch (found) {
    case Found::kNothing:
      errno = ENOENT;
      return Failed(error);
    case Found::kFolder:
      walk->at = c.next;
      return EnterFolder(fd, error) ? Step::kOn : Step::kFailed;
    case Found::kLink: {
      const Step step = FollowLink(walk, c, fd, st, error);
      CloseKeepingErrno(fd);
      return step;
    }
    case Found::kFile:
    case Found::kOther:
      break;
  }
  CloseKeepingErrno(fd);
  errno = ENOTDIR;
  return Failed(error);
}

// The name the save writes: a new file, a file opened for writing, or a link
// followed.
CAtomicFile::Step CAtomicFile::LastComponent(Walk* walk, const Component& c, char* error) {
  if (c.slash || std::strcmp(c.name, ".") == 0 || std::strcmp(c.name, "..") == 0) {
    errno = EISDIR;
    return Failed(error);
  }
  Found found;
  int fd = -1;
  struct stat st {};
  if (!LookAt(folder_, c.name, &found, &fd, &st)) return Failed(error);
  if (found == Found::kLink) {
    const Step step = FollowLink(walk, c, fd, st, error);
    CloseKeepingErrno(fd);
    return step;
  }
  CloseKeepingErrno(fd);
  if (found == Found::kFile) return OpenTarget(walk, c, error);
  if (found == Found::kNothing && OnProcfs(folder_) && IsOwnFdFolder(folder_)) {
    errno = EBADF;  // a descriptor the process does not hold
    return Failed(error);
  }
  if (found != Found::kNothing) return Failed(error, "not a regular file");
  name_ = strdup(c.name);  // a new file, created by the rename at commit
  return name_ != nullptr ? Step::kDone : Failed(error, "not enough memory");
}

// Follows the link (open as link, with status st) that component c names, if
// the protected-link rule lets the saver follow it: its text takes the
// component's place in the walk. Procfs's links are followed by the kernel.
CAtomicFile::Step CAtomicFile::FollowLink(Walk* walk, const Component& c, int link,
                                          const struct stat& st, char* error) {
  if (++walk->links > kMaxLinks) {
    errno = ELOOP;
    return Failed(error);
  }
  struct stat folder {};
  if (Calls().fstat(folder_, &folder) != 0) return Failed(error);
  if (!MayFollow(folder, st))
    return Failed(error, "Permission denied (another user's link in a sticky folder)");
  if (OnProcfs(folder_)) {
    if (c.last) return OpenOpenFile(c, error);
    walk->at = c.next;
    return EnterFolder(Calls().openat(folder_, c.name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0), error)
               ? Step::kOn
               : Step::kFailed;
  }
  char target[PATH_MAX];
  const ssize_t n = Calls().readlinkat(link, "", target, sizeof target);
  if (n < 0 || size_t(n) >= sizeof target) {
    if (n >= 0) errno = ENAMETOOLONG;
    return Failed(error);
  }
  // The rest of the path goes on after the link's text.
  const char* rest = c.last ? "" : walk->text + c.next;
  const size_t restLength = std::strlen(rest);
  char* text = static_cast<char*>(std::malloc(size_t(n) + restLength + 2));
  if (text == nullptr) return Failed(error, "not enough memory");
  std::memcpy(text, target, size_t(n));
  text[n] = '/';
  std::memcpy(text + n + (c.last ? 0 : 1), rest, restLength + 1);
  std::free(walk->text);
  walk->text = text;
  walk->at = 0;
  if (target[0] == '/' &&
      !EnterFolder(Calls().openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0), error))
    return Step::kFailed;
  return Step::kOn;
}

// Opens the regular file just looked at as `>` opens it, less the truncation,
// so that the kernel decides whether the saver may write it. Never creates
// it, nor follows a link put there since the look: either makes the walk look
// at the name again. O_NONBLOCK: a FIFO put there must not hang the save.
CAtomicFile::Step CAtomicFile::OpenTarget(Walk* walk, const Component& c, char* error) {
  old_ =
      Calls().openat(folder_, c.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (old_ < 0) {
    if (errno != ENOENT && errno != ELOOP) return Failed(error);
    if (++walk->links > kMaxLinks) {
      errno = ELOOP;
      return Failed(error);
    }
    return Step::kOn;  // removed, or made a link: look again
  }
  struct stat opened {};
  if (Calls().fstat(old_, &opened) != 0) return Failed(error);
  if (!S_ISREG(opened.st_mode)) return Failed(error, "not a regular file");
  facts_.exists = true;
  name_ = strdup(c.name);
  return name_ != nullptr ? Step::kDone : Failed(error, "not enough memory");
}

// Opens the file that a link of procfs stands for, as `>` would open it: a
// regular file is written in place (the open never creates one), a pipe
// straight through; anything else is refused. One of the process's own
// descriptors is not reopened but written through, as the script's own write
// to it would be (the shell's `>&N`): at its offset, or at the end when it
// appends, after what the script printed before, so nothing printed is lost.
CAtomicFile::Step CAtomicFile::OpenOpenFile(const Component& c, char* error) {
  const bool own = IsOwnFdFolder(folder_);
  const int fd =
      own ? DupOwnFd(c.name)
          : Calls().openat(folder_, c.name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  struct stat st {};
  if (fd < 0 || Calls().fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return Failed(error);
  }
  if (S_ISREG(st.st_mode)) {
    old_ = fd;
    facts_.exists = facts_.openFile = true;
    facts_.ownFd = own;
  } else if (S_ISFIFO(st.st_mode)) {
    // Written as the script writes: blocking, after what it printed before.
    // (The script's own descriptor keeps its flags: Write waits for room.)
    if (!own) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::fflush(nullptr);
    fd_ = fd;
    stream_ = true;
  } else {
    close(fd);
    return Failed(error, "not a regular file or pipe");
  }
  name_ = strdup(c.name);
  return name_ != nullptr ? Step::kDone : Failed(error, "not enough memory");
}

// Reopens the folder of the file for reading, so that the rename can be
// synced; a folder the saver may not read stays opened as a path.
void CAtomicFile::OpenFolderForSync() {
  const int fd = Calls().openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  close(folder_);
  folder_ = fd;
  syncFolder_ = true;
}

// Creates the file the contents go to (none for a pipe), and learns what
// decides between a rename and a write in place.
bool CAtomicFile::Stage(char* error) {
  if (stream_) return true;
  if (facts_.exists) {
    struct stat old {};
    if (Calls().fstat(old_, &old) != 0) return FailErrno(error);
    facts_.otherLinks = old.st_nlink > 1;
  }
  if (!facts_.openFile) {
    // A new file is created with the mode and group a plain create gives it;
    // a replacement starts private and takes the old file's at once.
    fd_ = CreateTemp(folder_, name_, facts_.exists ? 0600 : 0666, &temp_);
    if (fd_ < 0) {
      if (!facts_.exists || (errno != EACCES && errno != EPERM)) return FailErrno(error);
      facts_.noNewFile = true;
    }
  }
  if (fd_ >= 0) return !facts_.exists || InPlace() || KeepOwnerModeAndAcl(error);
  // Staged away from the file, in a nameless file of the staging folder.
  const int refused = errno;
  staging_ = strdup(StagingFolder());
  if (staging_ == nullptr) return Fail(error, "not enough memory");
  fd_ = CreateStaging(staging_);
  if (fd_ >= 0) return true;
  if (!facts_.noNewFile) return FailStaging(error);
  errno = refused;  // the reason the folder gave
  return FailErrno(error);
}

// Gives the temporary file the old one's owner, group, mode and access
// control list, or learns that it cannot have them.
bool CAtomicFile::KeepOwnerModeAndAcl(char* error) {
  struct stat old {
  }, temp{};
  if (Calls().fstat(old_, &old) != 0 || Calls().fstat(fd_, &temp) != 0) return FailErrno(error);
  if ((temp.st_uid != old.st_uid || temp.st_gid != old.st_gid) &&
      Calls().fchown(fd_, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return FailErrno(error);
    facts_.ownerLost = true;  // the owner or group stays only in the old file
    return true;
  }
  // Writes that follow clear set-user-ID as writing into the old file would,
  // for a saver without the privilege to keep it.
  if (Calls().fchmod(fd_, old.st_mode & 07777) != 0) return FailErrno(error);
  // After the mode, which would otherwise change the list's mask.
  if (!CopyAcl(old_, fd_)) facts_.aclLost = true;
  return true;
}

// The reason in errno, with the staging folder's name when the contents go
// there (its disk may be full when the target's is not).
bool CAtomicFile::FailStaging(char* error) {
  if (staging_ == nullptr) return FailErrno(error);
  std::snprintf(error, kErrorSize, "%s (in the staging folder %s)", std::strerror(errno), staging_);
  return false;
}

bool CAtomicFile::Write(const void* data, size_t size, char* error) {
  if (fd_ < 0) return Fail(error, "no file is open");
  if (pid_ != getpid()) return Fail(error, kOtherProcess);
  // Pipes have no size limit; files are asked before the kernel would send SIGXFSZ.
  if (!stream_ && !FitsFileSizeLimit(uint64_t(length_) + size)) return FailErrno(error);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (size != 0) {
    const ssize_t n = Calls().write(fd_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && stream_) {
      pollfd room = {fd_, POLLOUT, 0};
      poll(&room, 1, -1);
      continue;
    }
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return FailStaging(error);
    }
    bytes += n;
    size -= size_t(n);
    length_ += n;
  }
  return true;
}

bool CAtomicFile::Extend(uint64_t size, char* error) {
  if (fd_ < 0) return Fail(error, "no file is open");
  if (pid_ != getpid()) return Fail(error, kOtherProcess);
  if (stream_) return Fail(error, "the output is a pipe");
  const uint64_t end = uint64_t(length_) + size;
  if (end > uint64_t(INT64_MAX) || !FitsFileSizeLimit(end)) {
    errno = EFBIG;
    return FailErrno(error);
  }
  if (size == 0) return true;
  int extended;
  do {
    extended = Calls().fallocate(fd_, 0, length_, off_t(size));
  } while (extended != 0 && errno == EINTR);
  // A file system without fallocate: the C library's emulation writes the
  // blocks; a sparse ftruncate would let a full disk show as SIGBUS later.
  if (extended != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
    const int rc = posix_fallocate(fd_, length_, off_t(size));
    errno = rc;
    extended = rc == 0 ? 0 : -1;
  }
  if (extended != 0) {
    const int refused = errno;
    Calls().ftruncate(fd_, length_);  // blocks of a part-way reservation go
    errno = refused;
    return FailStaging(error);
  }
  length_ = off_t(end);
  return true;
}

// Copies the staged bytes [begin, end) to the same place in the old file.
bool CAtomicFile::CopyRange(off_t begin, off_t end, char* error) {
  unsigned char* buffer = static_cast<unsigned char*>(std::malloc(kCopyChunk));
  if (buffer == nullptr) return Fail(error, "not enough memory");
  bool ok = true;
  for (off_t at = begin; ok && at < end;) {
    const size_t want = size_t(end - at) < kCopyChunk ? size_t(end - at) : kCopyChunk;
    const ssize_t got = Calls().pread(fd_, buffer, want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      ok = FailErrno(error);
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      // Through the process's own descriptor, where its offset is.
      const ssize_t n = facts_.ownFd
                            ? Calls().write(old_, buffer + done, size_t(got - done))
                            : Calls().pwrite(old_, buffer + done, size_t(got - done), at + done);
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
  return ok;
}

// Makes room for length bytes in the old file before any of its bytes
// change, so that a full disk fails the save with the old file whole. The
// file system reserves the blocks (past the end too, the size kept); one
// that cannot takes the part past the old end written first, and is cut back
// if that fails. *headEnd: where the copy that remains ends.
bool CAtomicFile::Reserve(off_t length, off_t* headEnd, char* error) {
  struct stat old {};
  if (Calls().fstat(old_, &old) != 0) return FailErrno(error);
  *headEnd = length;
  if (length == 0) return true;
  int reserved;
  do {
    reserved = Calls().fallocate(old_, FALLOC_FL_KEEP_SIZE, 0, length);
  } while (reserved != 0 && errno == EINTR);
  if (reserved == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    const int refused = errno;
    // A reservation that failed part way may hold blocks past the end: they go.
    struct stat after {};
    if (Calls().fstat(old_, &after) == 0 && after.st_blocks > old.st_blocks)
      Calls().ftruncate(old_, old.st_size);
    errno = refused;
    return FailErrno(error);
  }
  if (length <= old.st_size) return true;
  if (!CopyRange(old.st_size, length, error)) {
    Calls().ftruncate(old_, old.st_size);
    return false;
  }
  *headEnd = old.st_size;
  return true;
}

// Writes the staged contents through the process's own descriptor, after
// what stdio holds, at the descriptor's offset (its end when it appends),
// into room reserved there first, and syncs the file. What the file held
// stays.
bool CAtomicFile::CopyThrough(char* error) {
  std::fflush(nullptr);
  struct stat st {};
  const int flags = fcntl(old_, F_GETFL);
  const off_t at = flags < 0                       ? -1
                   : (flags & O_APPEND) == 0       ? lseek(old_, 0, SEEK_CUR)
                   : Calls().fstat(old_, &st) == 0 ? st.st_size
                                                   : -1;
  if (at < 0) return FailErrno(error);
  if (!FitsFileSizeLimit(uint64_t(at) + uint64_t(length_))) return FailErrno(error);
  int reserved = 0;
  if (length_ != 0) {
    do {
      reserved = Calls().fallocate(old_, FALLOC_FL_KEEP_SIZE, at, length_);
    } while (reserved != 0 && errno == EINTR);
  }
  if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) return FailErrno(error);
  if (!CopyRange(0, length_, error)) return false;
  return Calls().fsync(old_) == 0 || FailErrno(error);
}

// Writes the staged contents over the old file from its start, into room
// reserved first, then cuts it to their length and syncs it. Not atomic: an
// error of the disk once the room is reserved can leave a mix.
bool CAtomicFile::CopyInPlace(char* error) {
  if (facts_.ownFd) return CopyThrough(error);
  if (!FitsFileSizeLimit(uint64_t(length_))) return FailErrno(error);
  off_t headEnd = 0;
  if (!Reserve(length_, &headEnd, error) || !CopyRange(0, headEnd, error)) return false;
  if (Calls().ftruncate(old_, length_) != 0 || Calls().fsync(old_) != 0) return FailErrno(error);
  return true;
}

bool CAtomicFile::Commit(char* error) {
  if (fd_ < 0) return Fail(error, "no file is open");
  if (pid_ != getpid()) {
    Fail(error, kOtherProcess);
    Abort();
    return false;
  }
  if (!BeginCommit(slot_)) {
    errno = EINTR;  // the process is exiting
    FailErrno(error);
    Abort();
    return false;
  }
  bool ok = true;
  if (stream_) {
    Abort();
    return true;
  }
  if (!InPlace()) {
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
    if (!facts_.exists || (errno != EPERM && errno != EACCES)) ok = FailErrno(error);
    facts_.renameRefused = true;
  }
  if (ok) ok = CopyInPlace(error);
  Abort();
  return ok;
}

void CAtomicFile::Abort() {
  const int saved = errno;
  if (fd_ >= 0) close(fd_);
  // An exit that abandoned the save removes the temporary file itself; a
  // forked child's copy of its parent's save leaves it to the parent.
  const bool owned = pid_ == getpid() && HoldSlot(slot_);
  if (owned && temp_ != nullptr && folder_ >= 0) Calls().unlinkat(folder_, temp_, 0);
  if (owned) FreeSlot(slot_);
  if (old_ >= 0) close(old_);
  if (folder_ >= 0) close(folder_);
  fd_ = old_ = folder_ = slot_ = -1;
  std::free(temp_);
  std::free(name_);
  std::free(staging_);
  temp_ = name_ = staging_ = nullptr;
  length_ = 0;
  stream_ = syncFolder_ = false;
  facts_ = Facts();
  errno = saved;
}

}  // namespace hostimage
