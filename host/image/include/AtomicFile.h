// SPDX-License-Identifier: MIT
// Saving a file as the shell's `>` would, but atomically: the new contents go
// to a temporary file beside the one replaced, which is synced and renamed over
// it only when complete, so a reader sees the old file or the new one. Links,
// owners, modes and permissions are honoured as the shell's open would; where a
// rename cannot keep what `>` keeps, the staged contents are written in place
// at commit. On any failure before commit the old file is untouched and the
// temporary file removed. Nothing here throws or touches Lua.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "ImageFile.h"

namespace hostimage {

class CAtomicFile {
 public:
  CAtomicFile() = default;
  // Aborts the replacement if it was neither committed nor aborted.
  ~CAtomicFile();
  CAtomicFile(const CAtomicFile&) = delete;
  CAtomicFile& operator=(const CAtomicFile&) = delete;

  // Starts replacing path: follows its links as the kernel's protected-link
  // rule allows, checks that the file may be written and creates the
  // temporary file. False, with a short reason (no path) in error, when it
  // cannot.
  bool Open(const char* path, char error[kErrorSize]);
  // The temporary file's descriptor while open, else -1.
  int Fd() const { return fd_; }
  // Writes size bytes at the end of the temporary file.
  bool Write(const void* data, size_t size, char error[kErrorSize]);
  // Syncs the temporary file, renames it over the path and syncs the folder;
  // or, when the file is written in place, copies the contents into it and
  // syncs it.
  bool Commit(char error[kErrorSize]);
  // Removes the temporary file; the path is left as it was.
  void Abort();
  // True while open when Commit will write into the old file instead of
  // renaming over it: it has other hard links, or its owner, group or access
  // control list cannot be given to a new file, or its folder lets the saver
  // write it but not replace it (a folder the saver cannot write, or a sticky
  // folder).
  bool InPlace() const { return inPlace_; }

 private:
  bool Resolve(const char* path, char* error);
  bool Stage(char* error);
  bool CopyInPlace(char* error);

  int fd_ = -1;              // the temporary file the contents go to
  int folder_ = -1;          // the folder of the file replaced
  int old_ = -1;             // the file replaced, open for writing; -1 for a new file
  char* name_ = nullptr;     // the replaced file's name in folder_
  char* temp_ = nullptr;     // the temporary file's name in folder_, if it has one
  bool inPlace_ = false;     // commit writes into old_ instead of renaming
  bool syncFolder_ = false;  // folder_ can be synced (it was opened for reading)
};

// The system calls through which a save changes files, in one table so that
// tests can record their order and make any of them fail.
struct SaveCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fsync)(int fd);
  int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
  int (*unlinkat)(int folder, const char* name, int flags);
};

// The system's own calls.
const SaveCalls& SystemSaveCalls();
// Makes every later save use calls (nullptr: the system's own again). For
// tests: it must not change while a save runs.
void SetSaveCalls(const SaveCalls* calls);

}  // namespace hostimage
