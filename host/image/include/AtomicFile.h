// Replacing a file atomically: the new contents go to a temporary file beside
// the one replaced, which is synced and renamed over it only when complete, so
// a reader sees the old file or the new one and never a part. On any failure
// the old file is untouched and the temporary file removed. Nothing here
// throws or touches Lua.
#pragma once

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

  // Starts replacing path: checks that it may be replaced and creates the
  // temporary file. False, with the reason in error, when it cannot.
  bool Open(const char* path, char error[kErrorSize]);
  // The temporary file's descriptor while open, else -1.
  int Fd() const { return fd_; }
  // Writes size bytes at the end of the temporary file.
  bool Write(const void* data, size_t size, char error[kErrorSize]);
  // Syncs the temporary file, renames it over the path and syncs the folder.
  bool Commit(char error[kErrorSize]);
  // Removes the temporary file; the path is left as it was.
  void Abort();

 private:
  int fd_ = -1;
  char* temp_ = nullptr;    // the temporary file's path
  char* target_ = nullptr;  // the file the rename replaces
  size_t folderLength_ = 0;
};

}  // namespace hostimage
