// SPDX-License-Identifier: MIT
// zel::strlcpy and zel::strlcat: a table of the defining cases, then a differential
// run against libbsd over seeded random buffers, sizes and unterminated
// destinations, with every byte of the buffer compared, those past size included.
#include "ReportSupport.h"

#include <bsd/string.h>

#include <random>

namespace {

// Checks the return value and the bytes of the whole destination, so a stray write shows as well
// as a wrong copy. The table tests build the starting and the expected buffer with the same
// padding, and one string comparison then covers written and untouched bytes. The boundary and
// random tests use larger arrays of their own.
constexpr size_t kBuffer = 12;

// dst starts as init padded with '#' to kBuffer bytes; expected likewise.
struct Case {
  const char* init;
  // Counted by hand because the bytes may hold a NUL: "ab\0" with 3 includes the terminator, while
  // "abcdefgh" with 8 leaves the buffer unterminated.
  size_t initLen;
  const char* src;
  size_t size;
  const char* expected;
  size_t expectedLen;
  // For strlcpy the length of src; for strlcat that plus the smaller of size and the length of
  // dst, so "abcdefgh" + "xy" at size 4 gives 4 + 2 = 6.
  size_t result;
};

std::string Padded(const char* bytes, size_t len) {
  std::string s(bytes, len);
  // Would cut the bytes if len exceeded kBuffer, so table entries must stay within 12.
  s.resize(kBuffer, '#');
  return s;
}

TEST(ZelStrlcpy, Cases) {
  const Case cases[] = {
      {"", 0, "abc", 0, "", 0, 3},       {"", 0, "abc", 1, "\0", 1, 3},
      {"", 0, "abc", 3, "ab\0", 3, 3},   {"", 0, "abc", 4, "abc\0", 4, 3},
      {"", 0, "abc", 10, "abc\0", 4, 3}, {"", 0, "", 1, "\0", 1, 0},
      {"", 0, "", 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    std::string dst = Padded(c.init, c.initLen);
    EXPECT_EQ(c.result, zel::strlcpy(&dst[0], c.src, c.size)) << c.src << " " << c.size;
    EXPECT_EQ(Padded(c.expected, c.expectedLen), dst) << c.src << " " << c.size;
  }
}

TEST(ZelStrlcpy, ReportBufferBoundary) {
  // 1999 just fits with its NUL, 2000 loses one character, 2600 is longer than the whole array.
  for (size_t len : {1999u, 2000u, 2600u}) {
    const std::string src(len, 'a');
    // One byte more than the size passed below, so a write just past the limit overwrites a '#'.
    char dst[2001];
    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(len, zel::strlcpy(dst, src.c_str(), 2000));
    const size_t kept = len < 2000 ? len : 1999;
    EXPECT_EQ(std::string(kept, 'a'), std::string(dst));
    EXPECT_EQ('#', dst[2000]);
  }
}

TEST(ZelStrlcat, Cases) {
  const Case cases[] = {
      {"ab\0", 3, "cd", 8, "abcd\0", 5, 4},       {"ab\0", 3, "cdefgh", 5, "abcd\0", 5, 8},
      {"ab\0", 3, "", 8, "ab\0", 3, 2},           {"\0", 1, "hello", 3, "he\0", 3, 5},
      {"abc\0", 4, "xy", 4, "abc\0", 4, 5},        // full: only the NUL again
      {"abcdefgh", 8, "xy", 4, "abcdefgh", 8, 6},  // no NUL within size
      {"abcdefgh", 8, "xy", 0, "abcdefgh", 8, 2},  // size 0
      {"abcd\0", 5, "xyz", 4, "abcd\0", 5, 7},     // NUL just past size
  };
  for (const Case& c : cases) {
    std::string dst = Padded(c.init, c.initLen);
    EXPECT_EQ(c.result, zel::strlcat(&dst[0], c.src, c.size))
        << c.init << "+" << c.src << " " << c.size;
    EXPECT_EQ(Padded(c.expected, c.expectedLen), dst) << c.init << "+" << c.src << " " << c.size;
  }
}

TEST(ZelStrl, AgreesWithLibbsd) {
  std::mt19937 random(20240517);
  // size never exceeds kCapacity, so the last kGuard bytes must survive every round.
  constexpr size_t kCapacity = 48, kGuard = 16;
  for (int round = 0; round < 40000; ++round) {
    unsigned char original[kCapacity + kGuard];
    const unsigned nulPercent = random() % 4 == 0 ? 0 : random() % 30;  // a quarter unterminated
    // The second branch yields 1 to 255, so NULs come only from the percentage.
    for (unsigned char& b : original) b = random() % 100 < nulPercent ? 0 : 1 + random() % 255;
    std::string src(random() % 64, 'x');
    for (char& ch : src) ch = static_cast<char>(1 + random() % 255);
    const size_t size = random() % (kCapacity + 1);
    const bool append = random() % 2 == 0;

    unsigned char mine[sizeof original], theirs[sizeof original];
    std::memcpy(mine, original, sizeof original);
    std::memcpy(theirs, original, sizeof original);
    char* m = reinterpret_cast<char*>(mine);
    char* t = reinterpret_cast<char*>(theirs);
    const size_t got =
        append ? zel::strlcat(m, src.c_str(), size) : zel::strlcpy(m, src.c_str(), size);
    const size_t want = append ? ::strlcat(t, src.c_str(), size) : ::strlcpy(t, src.c_str(), size);
    ASSERT_EQ(want, got) << "round " << round;
    ASSERT_EQ(0, std::memcmp(mine, theirs, sizeof original)) << "round " << round;
    // Catches a write past size even if both implementations made it.
    ASSERT_EQ(0, std::memcmp(mine + size, original + size, sizeof original - size))
        << "round " << round;
  }
}

}  // namespace
