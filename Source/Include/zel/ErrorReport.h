// SPDX-License-Identifier: MIT
// Error reports and log records. zelError writes a failure that cannot be passed
// back to standard error and, when the host log wants ERROR, to the log; logRecord
// writes one record through the host's CommonLogger(), composing its text only when
// the logger wants the level. Neither raises nor lets a C++ exception out. Included
// through OutputStuff.h, whose path the records name as their file.
#pragma once

#ifndef ZEL_OUTPUT_STUFF_FILE_DEFINED
#error "include OutputStuff.h: the error records name its path"
#endif

#include "Export.h"

#include <rnlog.h>

#include <boost/algorithm/string/trim.hpp>

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace zel {
namespace detail {

// The line numbers of zelError's log records. The host's log readers know the two
// records by these numbers, the lines they stood at when the records were defined;
// they stay whatever the layout of this file.
constexpr int ERROR_LINE_WITH_DETAIL = 69;
constexpr int ERROR_LINE_WITHOUT_DETAIL = 62;

// Writes one record at level, file and line through CommonLogger(), obtained afresh
// for the level test and for the record; compose(std::ostream&) writes the text,
// and runs only when the logger wants the level. Never raises.
template <typename Compose>
inline void logRecord(log4cplus::LogLevel level, const char* file, int line, Compose compose) {
  try {
    if (!CommonLogger().isEnabledFor(level)) return;
    std::ostringstream text;
    compose(text);
    CommonLogger().forcedLog(level, text.str(), file, line);
  } catch (...) {
    // A failing logger must not unwind into a Lua host.
  }
}

// zelError's report, with detail trimmed or, where the white space is what is
// wrong with it, shown as given.
inline void reportError(const char* message, const char* detail, bool trimDetail) {
  try {
    std::string text("Error:");
    text += message;
    if (detail != nullptr) {
      std::string shown(detail);
      if (trimDetail) boost::algorithm::trim(shown, std::locale());
      text += " \"";
      text += shown;
      text += '"';
    }
    std::cerr << text << std::endl;
    logRecord(log4cplus::ERROR_LOG_LEVEL, OUTPUT_STUFF_FILE,
              detail != nullptr ? ERROR_LINE_WITH_DETAIL : ERROR_LINE_WITHOUT_DETAIL,
              [&](std::ostream& s) { s << text; });
    std::cerr.flush();
  } catch (...) {
    // A failing stream must not unwind into a Lua host.
  }
}

}  // namespace detail
}  // namespace zel

// Reports an error that cannot be passed back: "Error:" message, then a blank and
// the trimmed detail in double quotes when detail is not null, on standard error
// and, when the host log wants ERROR records, in the log. Never raises.
inline ZEL_EXPORT void zelError(const char* message, const char* detail) {
  zel::detail::reportError(message, detail, true);
}
