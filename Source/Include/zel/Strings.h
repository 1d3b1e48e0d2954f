// SPDX-License-Identifier: MIT
// Bounded string copies with the OpenBSD functions' semantics (zel::strlcpy,
// zel::strlcat) and the append that writes a text as the body of a Lua string
// literal. None allocates, none writes past the size it is given.
#pragma once

#include "Export.h"

#include <cstddef>
#include <cstring>

namespace zel {

// Copies src into dst (size bytes), cut to size - 1 characters and NUL-terminated
// whenever size > 0. Returns strlen(src): a result >= size means the copy was cut.
inline ZEL_EXPORT size_t strlcpy(char* dst, const char* src, size_t size) {
  const size_t len = std::strlen(src);
  if (size != 0) {
    const size_t n = len < size ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

// Appends src to the text in dst (size bytes), never looking or writing past
// dst[size - 1]. Returns the length of the text it tried to make; when dst holds no
// NUL in its first size bytes it writes nothing and returns size + strlen(src).
inline ZEL_EXPORT size_t strlcat(char* dst, const char* src, size_t size) {
  const size_t len = std::strlen(src);
  const void* end = size != 0 ? std::memchr(dst, '\0', size) : nullptr;
  if (end == nullptr) return size + len;
  const size_t used = static_cast<const char*>(end) - dst;
  const size_t room = size - used - 1;
  const size_t n = len < room ? len : room;
  std::memcpy(dst + used, src, n);
  dst[used + n] = '\0';
  return used + len;
}

namespace detail {

// strlcat of src written as the body of a single-quoted Lua 5.1 string literal:
// only what such a literal cannot hold unchanged gets a backslash (the quote, the
// backslash, line feed as \n and carriage return as \r; a C text holds no NUL), so
// every other byte, TAB, other control bytes and 0x7F included, stands for itself
// and counts one. The result counts the escaped length.
inline size_t strlcatLuaQuoted(char* dst, const char* src, size_t size) {
  const void* end = size != 0 ? std::memchr(dst, '\0', size) : nullptr;
  size_t pos = end != nullptr ? static_cast<const char*>(end) - dst : size;
  size_t total = pos;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
    const unsigned c = *p;
    char piece[2];
    size_t n = 0;
    if (c == '\'' || c == '\\') {
      piece[n++] = '\\';
      piece[n++] = static_cast<char>(c);
    } else if (c == '\n' || c == '\r') {
      piece[n++] = '\\';
      piece[n++] = c == '\n' ? 'n' : 'r';
    } else {
      piece[n++] = static_cast<char>(c);
    }
    total += n;
    for (size_t i = 0; i < n && end != nullptr && pos + 1 < size; ++i) dst[pos++] = piece[i];
  }
  if (end != nullptr) dst[pos] = '\0';
  return total;
}

}  // namespace detail
}  // namespace zel
