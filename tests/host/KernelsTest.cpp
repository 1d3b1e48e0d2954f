// SPDX-License-Identifier: MIT
// The `kernels` module, which reads the built-in filters through the plug-in's
// exported CImageFilter: values of a few entries, numbers with no entry, names.
#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

TEST(KernelsModule, ReadsTheCatalogueThroughTheEngine) {
  hosttest::LuaState lua;
  ASSERT_EQ(lua.Eval("kernels = require 'kernels'; return kernels.count"), "ok 50");
  const struct {
    const char* chunk;
    const char* expected;
  } cases[] = {
      {"local s, d, b, w = kernels.get(0); return s, d, b, table.concat(w, ',')",
       "ok 3 98 0 1,8,1,8,62,8,1,8,1"},
      {"local s, d, b, w = kernels.get(17); return s, d, b, table.concat(w, ',')",
       "ok 3 1 128 1,0,-1,2,0,-2,1,0,-1"},
      {"local s, d, b, w = kernels.get(32); return s, d, b, #w, w[1], w[61]",
       "ok 11 999 0 121 6 10"},
      {"local s, d, b, w = kernels.get(49); return s, d, #w", "ok 9 954 81"},
      {"return kernels.get(-1), kernels.get(50), kernels.get(0.5), kernels.get(-2^40)",
       "ok nil nil nil nil"},
      {"return kernels.names[0], kernels.names[13], kernels.names[49], kernels.names[50]",
       "ok MASK_BLUR1_3X3 MASK_EDGE_ROBERTS_ROW_3x3 MASK_BLUR4_600 nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(lua.Eval(c.chunk), c.expected) << c.chunk;
  EXPECT_NE(
      lua.Eval("kernels.get('x')").find("bad argument #1 to 'get' (number expected, got string)"),
      std::string::npos);
}

}  // namespace
