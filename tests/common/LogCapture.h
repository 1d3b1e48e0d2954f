// SPDX-License-Identifier: MIT
// Capture of the records that reach the host's shared logger, CommonLogger():
// a log4cplus appender that keeps them, attached while a CLogCapture lives.
#ifndef TESTS_COMMON_LOGCAPTURE_H
#define TESTS_COMMON_LOGCAPTURE_H

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <rnlog.h>

#include <string>
#include <vector>

struct LogRecord {
  int level;
  std::string message;
  std::string file;
  int line;
};

// Appends every event it receives to a list it does not own.
class CRecordingAppender : public log4cplus::Appender {
 public:
  explicit CRecordingAppender(std::vector<LogRecord>* records) : records_(records) {}
  ~CRecordingAppender() override { destructorImpl(); }
  void close() override {}

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    records_->push_back(
        {event.getLogLevel(), event.getMessage(), event.getFile(), event.getLine()});
  }

 private:
  std::vector<LogRecord>* records_;
};

// Keeps the records that reach CommonLogger() at `threshold` and above while it
// lives; on destruction the appender is removed and the logger's previous
// threshold restored, however the test ended.
class CLogCapture {
 public:
  explicit CLogCapture(log4cplus::LogLevel threshold)
      : logger_(CommonLogger()),
        previous_(logger_.getLogLevel()),
        appender_(new CRecordingAppender(&records_)) {
    logger_.addAppender(appender_);
    logger_.setLogLevel(threshold);
  }
  ~CLogCapture() {
    logger_.removeAppender(appender_);
    logger_.setLogLevel(previous_);
  }
  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  const std::vector<LogRecord>& Records() const { return records_; }

 private:
  std::vector<LogRecord> records_;  // declared before the appender that fills it
  log4cplus::Logger logger_;
  log4cplus::LogLevel previous_;
  log4cplus::SharedAppenderPtr appender_;
};

#endif
