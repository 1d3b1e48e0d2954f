// SPDX-License-Identifier: MIT
// The host's logging library: one shared log4cplus logger for every module.
// Until the host configures it, the logger writes nothing anywhere.
#pragma once

#include <log4cplus/logger.h>
#include <string>

#define RNLOG_API __attribute__((visibility("default")))

// The shared logger, by value (log4cplus loggers are handles to one object).
RNLOG_API log4cplus::Logger CommonLogger();

// Sends the shared logger's records to destination ("-" for standard error, a
// file path otherwise, empty for nowhere) at threshold level. Returns false when
// the file cannot be opened; the logger then stays as it was.
RNLOG_API bool ConfigureCommonLogger(const std::string& destination, log4cplus::LogLevel level);
