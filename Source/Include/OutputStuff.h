// SPDX-License-Identifier: MIT
// Reporting helpers shared by the plug-in and every host module that includes this
// header: bounded string copies, error reports to standard error and the host log,
// status and progress messages into the running script's CallBack, the cancellation
// probe. All are inline (weak, mergeable, exported); none raises a Lua error or lets
// a C++ exception out. outProgress and its memory are private to each unit. A report
// chunk is compiled once per Lua state and text; the probe uses only the semaphore
// set its own process made (CancelSet.h), and that process removes it at exit.
//
// This header gathers one part per concern, in zel/:
//   Export.h       the linkage macro ZEL_EXPORT
//   Strings.h      zel::strlcpy, zel::strlcat, the Lua-literal append
//   ErrorReport.h  zelError and the log record writer
//   Callback.h     LuaCallBack, its chunk cache, outOK, outFAIL, outFALSE
//   CancelProbe.h  Canceled, the process's cancellation set and its fork handlers
//   Progress.h     outProgress and its throttle
#pragma once

namespace zel {
namespace detail {

// The file the error records name: this header's path as the unit found it, so
// that the records read as they did before the header had parts.
constexpr char OUTPUT_STUFF_FILE[] = __FILE__;

}  // namespace detail
}  // namespace zel
#define ZEL_OUTPUT_STUFF_FILE_DEFINED 1

#include "zel/Export.h"
#include "zel/Strings.h"
#include "zel/ErrorReport.h"
#include "zel/Callback.h"
#include "zel/CancelProbe.h"
#include "zel/Progress.h"
