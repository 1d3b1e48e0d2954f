// SPDX-License-Identifier: MIT
// The host's set of live bitmap records: the addresses of the userdata blocks that
// hold an LBitmap record made by C++ code of this process (the bitmap module, the
// plug-in). A bitmap argument is read as a record only when its block is in the
// set, and nothing a script can reach adds to it. One set per process, under a lock.
#pragma once

#define HOST_RECORDS_API __attribute__((visibility("default")))

extern "C" {
// Adds block to the set; 0 when memory is short (the set is left as it was).
HOST_RECORDS_API int lbitmap_record_add(const void* block);
// Removes block from the set, if it is there: its userdata is being collected.
HOST_RECORDS_API void lbitmap_record_remove(const void* block);
// 1 when block is in the set, else 0.
HOST_RECORDS_API int lbitmap_record_known(const void* block);
}
