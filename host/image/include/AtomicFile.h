// SPDX-License-Identifier: MIT
// Saving a file as the shell's `>` would, but atomically: the new contents go
// to a temporary file beside the one replaced, which is synced and renamed over
// it only when complete, so a reader sees the old file or the new one. Links,
// owners, modes and permissions are honoured as the shell's open would; where a
// rename cannot keep what `>` keeps, the staged contents are written in place
// at commit, into room reserved first. On any failure before commit the old
// file is untouched and the temporary file removed. Nothing here throws or
// touches Lua.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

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
  // rule allows (every link on the way), checks that the file may be written
  // and creates the temporary file. A link of procfs to an open file
  // (/proc/PID/fd/N) is that file: a regular file is written in place, a pipe
  // is written straight through; one of the process's own descriptors
  // (/dev/stdout, /proc/self/fd/N) is written through, at its offset. False,
  // with a short reason (no path) in error, when it cannot.
  bool Open(const char* path, char error[kErrorSize]);
  // The descriptor the contents go to while open, else -1.
  int Fd() const { return fd_; }
  // Writes size bytes at the end of the contents; fails with "File too large"
  // rather than pass the file-size limit.
  bool Write(const void* data, size_t size, char error[kErrorSize]);
  // Grows the contents by size bytes at their end, allocated (a full disk is
  // an error here, not at a later write) and reading as zeros, to be written
  // through Fd() at their offsets or through a shared mapping of it. False,
  // with the reason, for a pipe, past the file-size limit, or on a full disk.
  bool Extend(uint64_t size, char error[kErrorSize]);
  // Syncs the temporary file, renames it over the path and syncs the folder;
  // or, when the file is written in place, reserves the new length in it,
  // copies the contents into it and syncs it. A failed reservation (a full
  // disk) leaves the old file as it was.
  bool Commit(char error[kErrorSize]);
  // Removes the temporary file; the path is left as it was.
  void Abort();
  // True while open when Commit will write into the old file instead of
  // renaming over it (see WritesInPlace in AtomicFile.cpp for when).
  bool InPlace() const;

 private:
  // What a save learns about its target on the way; the choice between a
  // rename and a write in place follows from these alone.
  struct Facts {
    bool exists = false;         // old_ is open: there is a file to replace
    bool openFile = false;       // reached through procfs's link to an open file
    bool ownFd = false;          // ... that is one of the process's own descriptors
    bool otherLinks = false;     // the file has other hard links
    bool noNewFile = false;      // its folder takes no new file
    bool ownerLost = false;      // a new file cannot have its owner or group
    bool aclLost = false;        // a new file cannot have its access control list
    bool renameRefused = false;  // the folder refused the rename (a sticky folder)
  };
  enum class Step { kOn, kDone, kFailed };
  struct Walk;
  struct Component;

  static Step Failed(char* error);                      // errno's reason
  static Step Failed(char* error, const char* reason);  // this reason
  static bool NextComponent(const Walk& walk, Component* c);
  bool Resolve(const char* path, char* error);
  bool StartWalk(const char* path, Walk* walk, char* error);
  Step FolderComponent(Walk* walk, const Component& c, char* error);
  Step LastComponent(Walk* walk, const Component& c, char* error);
  Step FollowLink(Walk* walk, const Component& c, int link, const struct stat& st, char* error);
  Step OpenTarget(Walk* walk, const Component& c, char* error);
  Step OpenOpenFile(const Component& c, char* error);
  bool EnterFolder(int fd, char* error);
  void OpenFolderForSync();
  bool Stage(char* error);
  bool KeepOwnerModeAndAcl(char* error);
  bool FailStaging(char* error);
  bool CopyInPlace(char* error);
  bool CopyThrough(char* error);
  bool Reserve(off_t length, off_t* headEnd, char* error);
  bool CopyRange(off_t begin, off_t end, char* error);

  int fd_ = -1;              // where the contents go: the temporary file, or a pipe
  int folder_ = -1;          // the folder of the file replaced
  int old_ = -1;             // the file replaced, open for writing; -1 for a new file
  int slot_ = -1;            // this save's entry in the list of saves in progress
  char* name_ = nullptr;     // the replaced file's name in folder_
  char* temp_ = nullptr;     // the temporary file's name in folder_, if it has one
  char* staging_ = nullptr;  // the folder of a nameless staged copy, if the contents go there
  off_t length_ = 0;         // bytes written so far
  bool stream_ = false;      // fd_ is a pipe: nothing is staged
  bool syncFolder_ = false;  // folder_ can be synced (it was opened for reading)
  pid_t pid_ = 0;            // the process that opened the save: only it writes, commits or removes
  Facts facts_;
};

// Ends the saves in progress of a process about to exit: removes their
// temporary files, and waits while one copies staged contents in place or
// renames, so that no file is left half written. Every save that starts later
// fails. For the stop path of a program; never call it from a thread that
// saves (it would wait for itself), nor from a signal handler.
void FinishSavesBeforeExit();

// The system calls of a save, in one table so that tests can record their
// order, make any of them fail, or change the files between two of them.
struct SaveCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatfs)(int fd, struct statfs* st);
  ssize_t (*readlinkat)(int folder, const char* name, char* text, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  ssize_t (*pread)(int fd, void* data, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* data, size_t size, off_t offset);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  int (*ftruncate)(int fd, off_t size);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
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
