// SPDX-License-Identifier: MIT
// librnlog: the host's one shared log4cplus logger, "rnlog". It is set up once, on
// first use and thread-safely: its own NullAppender and no additivity, so until the
// host configures it nothing is written anywhere and log4cplus never warns about a
// logger without appenders. Its threshold is DEBUG, so an appender added later
// receives every record of the levels in use. A forked child ends without
// log4cplus's teardown, which would wait forever for the parent's threads.
#include "rnlog.h"

#include <pthread.h>
#include <unistd.h>

#include <log4cplus/config.hxx>
#include <log4cplus/consoleappender.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/nullappender.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace {

// log4cplus keeps a pool of worker threads, and its destructor at exit waits for
// them to end. A forked child has none of them (fork copies only the calling
// thread), so its exit would wait forever. The child's exit therefore ends the
// process once the handlers the child registered itself have run: the handler
// below is registered at the fork, so it runs after those and before every one
// inherited from the parent; it flushes every stdio stream and leaves with the
// exit status.
void EndForkedChild(int status, void*) {
  std::fflush(nullptr);
  _exit(status);
}

void AtForkInChild() { on_exit(EndForkedChild, nullptr); }

[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, AtForkInChild);

const char* const kPattern = "%D{%Y-%m-%d %H:%M:%S.%q} %-5p %m (%b:%L)%n";

log4cplus::Logger& SharedLogger() {
  static log4cplus::Logger logger = [] {
    log4cplus::initialize();
    log4cplus::Logger made = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("rnlog"));
    made.setAdditivity(false);
    made.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
    made.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    return made;
  }();
  return logger;
}

std::mutex configureGuard;

}  // namespace

log4cplus::Logger CommonLogger() { return SharedLogger(); }

bool ConfigureCommonLogger(const std::string& destination, log4cplus::LogLevel level) {
  log4cplus::Logger logger = SharedLogger();
  std::lock_guard<std::mutex> hold(configureGuard);
  log4cplus::SharedAppenderPtr appender;
  if (destination.empty()) {
    appender = new log4cplus::NullAppender;
  } else if (destination == "-") {
    appender = new log4cplus::ConsoleAppender(true, true);
  } else {
    // FileAppender reports an unopenable file only through its error handler.
    if (!std::ofstream(destination, std::ios_base::app)) return false;
    appender = new log4cplus::FileAppender(destination, std::ios_base::app);
  }
  appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(kPattern)));
  logger.removeAllAppenders();
  logger.addAppender(appender);
  logger.setLogLevel(level);
  return true;
}
