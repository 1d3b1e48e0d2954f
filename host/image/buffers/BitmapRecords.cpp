// SPDX-License-Identifier: MIT
// The set of live bitmap records, in C++ memory that no Lua code can reach: an
// open-addressed table of block addresses (linear probing, no tombstones: a removal
// shifts the entries behind it back), grown by doubling from malloc, so that noting
// a record never throws and costs one pointer of memory, not a node. Its lock is
// held only for one lookup or change, and around a fork, so that a child never
// starts with it taken by a thread that does not exist there. Never destroyed: a
// module may still ask while the process exits.
#include "BitmapRecords.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// Slots of the first table; the table doubles when it is half full, so a probe
// stays short.
constexpr size_t kFirstSlots = 64;

struct Records {
  std::mutex guard;
  const void** slots = nullptr;  // null: an empty slot
  size_t mask = 0;               // slots - 1; 0 before the first table
  size_t count = 0;

  static Records& Get() {
    // In static storage, constructed once and never destroyed, without operator new.
    alignas(Records) static unsigned char storage[sizeof(Records)];
    static Records* records = [] {
      Records* r = new (storage) Records;
      pthread_atfork([] { Get().guard.lock(); }, [] { Get().guard.unlock(); },
                     [] { Get().guard.unlock(); });
      return r;
    }();
    return *records;
  }

  size_t Home(const void* block) const {
    // Blocks are 8- or 16-byte aligned: mix the address so the low slots fill too.
    uint64_t h = reinterpret_cast<uintptr_t>(block);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<size_t>(h) & mask;
  }

  // The slot holding block, or the empty slot where it would go.
  size_t Find(const void* block) const {
    size_t i = Home(block);
    while (slots[i] != nullptr && slots[i] != block) i = (i + 1) & mask;
    return i;
  }

  bool Grow() {
    const size_t size = mask == 0 ? kFirstSlots : (mask + 1) * 2;
    const void** fresh = static_cast<const void**>(std::calloc(size, sizeof *fresh));
    if (fresh == nullptr) return false;
    const void** old = slots;
    const size_t oldSize = mask == 0 ? 0 : mask + 1;
    slots = fresh;
    mask = size - 1;
    for (size_t i = 0; i < oldSize; ++i)
      if (old[i] != nullptr) slots[Find(old[i])] = old[i];
    std::free(old);
    return true;
  }
};

}  // namespace

int lbitmap_record_add(const void* block) {
  if (block == nullptr) return 0;
  Records& r = Records::Get();
  std::lock_guard<std::mutex> hold(r.guard);
  if ((r.count + 1) * 2 > r.mask + 1 && !r.Grow()) return 0;
  const size_t i = r.Find(block);
  if (r.slots[i] == nullptr) {
    r.slots[i] = block;
    ++r.count;
  }
  return 1;
}

void lbitmap_record_remove(const void* block) {
  Records& r = Records::Get();
  std::lock_guard<std::mutex> hold(r.guard);
  if (block == nullptr || r.count == 0) return;
  size_t hole = r.Find(block);
  if (r.slots[hole] == nullptr) return;
  r.slots[hole] = nullptr;
  --r.count;
  // Move back every entry of the run behind the hole that may fill it, so that no
  // lookup stops early at the hole.
  for (size_t i = (hole + 1) & r.mask; r.slots[i] != nullptr; i = (i + 1) & r.mask) {
    const size_t home = r.Home(r.slots[i]);
    // The entry may move to the hole when its home is not within (hole, i].
    const bool reachable = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!reachable) {
      r.slots[hole] = r.slots[i];
      r.slots[i] = nullptr;
      hole = i;
    }
  }
}

int lbitmap_record_known(const void* block) {
  Records& r = Records::Get();
  std::lock_guard<std::mutex> hold(r.guard);
  if (block == nullptr || r.count == 0) return 0;
  return r.slots[r.Find(block)] == block ? 1 : 0;
}
