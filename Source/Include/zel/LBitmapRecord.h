// SPDX-License-Identifier: MIT
// The LBitmap record that a host bitmap userdata holds ({buffer, self}, the same
// layout as the host's own record) and the registry name of the bitmap metatable.
// The record methods are inline, weak and exported.
#pragma once

#include <BitmapBuffer.h>

#include <cstdint>

// The name of the bitmap metatable in the Lua registry.
inline constexpr char LBITMAP_REGISTRY_NAME[] = "LBitmap";

struct __attribute__((visibility("default"))) LBitmap {
  BitmapBuffer* buffer;  // the wrapped image, or null
  intptr_t self;         // the address of the userdata block; 0 until pushed

  __attribute__((used)) LBitmap(BitmapBuffer* buffer) : buffer(buffer), self(0) {}

  // The buffer's format code, -1 when the record holds no buffer.
  __attribute__((used)) int format() {
    return buffer != nullptr ? static_cast<int>(buffer->Format()) : -1;
  }

  __attribute__((used)) BitmapBuffer* GetBitmapBuffer() { return buffer; }
};
