// SPDX-License-Identifier: MIT
// Cancellation sets made by hand, as the library or a process would make them,
// for the tests of the probe and of filter-cancel.
#ifndef TESTS_COMMON_CANCELSETS_H
#define TESTS_COMMON_CANCELSETS_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "CancelSet.h"

// A set of the library's form under key, as process maker makes it, holding
// request; -1 when the system refuses (the key is taken, say).
inline int MakeLibrarySet(key_t key, pid_t maker, int request = 0) {
  const int id = semget(key, zel::detail::SEM_COUNT, IPC_CREAT | IPC_EXCL | 0600);
  if (id == -1) return -1;
  unsigned short values[zel::detail::SEM_COUNT] = {
      static_cast<unsigned short>(request),
      static_cast<unsigned short>(maker & zel::detail::PID_HALF_MASK),
      static_cast<unsigned short>(maker >> zel::detail::PID_HALF_BITS),
      static_cast<unsigned short>(zel::detail::CANCEL_SET_MARK)};
  zel::detail::SemArgument arg;
  arg.array = values;
  semctl(id, 0, SETALL, arg);
  return id;
}

// Sets of other software (two semaphores, not the library's form) under every
// ftok key of folder dir that is free, as another account could plant them to
// hold a run's keys; removed when this goes.
class ForeignSets {
 public:
  explicit ForeignSets(const std::string& dir) {
    for (int project = 0; project < 256; ++project) {
      const int id = semget(ftok(dir.c_str(), project), 2, IPC_CREAT | IPC_EXCL | 0600);
      if (id != -1) ids_.push_back(id);
    }
  }
  ~ForeignSets() {
    for (int id : ids_) semctl(id, 0, IPC_RMID);
  }
  ForeignSets(const ForeignSets&) = delete;
  ForeignSets& operator=(const ForeignSets&) = delete;

 private:
  std::vector<int> ids_;
};

#endif
