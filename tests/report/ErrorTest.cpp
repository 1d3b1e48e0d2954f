// SPDX-License-Identifier: MIT
// zelError: its lines on standard error and its records on CommonLogger(), with ERROR
// enabled and disabled, and the trimming of the detail under the classic locale.
#include "ReportSupport.h"

#include <locale>

namespace {

// Each row gives the arguments and the expected line without its line end. The message passes
// unchanged, outer blanks included; a null detail adds nothing, while an empty or all-blank one
// still adds a pair of quotes. Trimming takes only the ends, so the two blanks inside "two  words"
// stay, and so does the byte 0xa0, which is not a space in the classic locale.
const struct {
  const char* message;
  const char* detail;
  const char* text;
} kReports[] = {
    {"String too long", nullptr, "Error:String too long"},
    {"##err_argumrnt_not_LBitmap##", nullptr, "Error:##err_argumrnt_not_LBitmap##"},
    {" spaced message ", nullptr, "Error: spaced message "},
    {"bad", "word", "Error:bad \"word\""},
    {"bad", " \t\n\v\f\r two  words \r\n\t ", "Error:bad \"two  words\""},
    {"bad", "", "Error:bad \"\""},
    {"bad", " \t\r\n", "Error:bad \"\""},
    {"bad", "\xa0kept\xa0", "Error:bad \"\xa0kept\xa0\""},
};

bool EndsWith(const std::string& s, const std::string& end) {
  // The size test comes first: for a shorter s the subtraction would wrap and compare would throw
  // std::out_of_range.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(ZelError, WritesTheLineAndTheRecord) {
  std::locale::global(std::locale::classic());
  for (const auto& r : kReports) {
    SCOPED_TRACE(r.text);
    CLogCapture log(log4cplus::ERROR_LOG_LEVEL);
    StderrCapture err;
    zelError(r.message, r.detail);
    EXPECT_EQ(std::string(r.text) + "\n", err.Text());
    // Fatal on failure, since the checks below index the first record.
    ASSERT_EQ(1u, log.Records().size());
    EXPECT_EQ(40000, log.Records()[0].level);
    EXPECT_EQ(r.text, log.Records()[0].message);
    EXPECT_TRUE(EndsWith(log.Records()[0].file, "Source/Include/OutputStuff.h"))
        << log.Records()[0].file;
    // These are line numbers in OutputStuff.h, one for each form of the report. An edit that
    // shifts those lines must change them here and in the file test's expected text below.
    EXPECT_EQ(r.detail != nullptr ? 69 : 62, log.Records()[0].line);
  }
}

TEST(ZelError, WritesOnlyTheLineWhenErrorIsNotWanted) {
  for (const auto& r : kReports) {
    SCOPED_TRACE(r.text);
    // FATAL ranks above ERROR, so the record is dropped while the line on standard error must
    // still appear.
    CLogCapture log(log4cplus::FATAL_LOG_LEVEL);
    StderrCapture err;
    zelError(r.message, r.detail);
    EXPECT_EQ(std::string(r.text) + "\n", err.Text());
    EXPECT_TRUE(log.Records().empty());
  }
}

// Until the host configures it the shared logger writes nothing, not even a
// log4cplus warning about missing appenders.
TEST(ZelError, UnconfiguredLoggerIsSilent) {
  StderrCapture err;
  zelError("String too long", nullptr);
  // forcedLog skips the logger's level check, so a threshold alone cannot explain the silence.
  CommonLogger().forcedLog(log4cplus::DEBUG_LOG_LEVEL, "debug record");
  EXPECT_EQ("Error:String too long\n", err.Text());
}

}  // namespace

namespace {

TEST(CommonLoggerSetup, ConfiguresAFileAndItsThreshold) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/report-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_NE(-1, fd);
  close(fd);
  EXPECT_FALSE(ConfigureCommonLogger("/nonexistent-dir/x.log", log4cplus::ERROR_LOG_LEVEL));
  ASSERT_TRUE(ConfigureCommonLogger(path, log4cplus::ERROR_LOG_LEVEL));
  // Unlike forcedLog, log checks the level first.
  CommonLogger().log(log4cplus::DEBUG_LOG_LEVEL, "below the threshold");
  {
    StderrCapture err;
    zelError("logged", "detail");
  }
  ASSERT_TRUE(ConfigureCommonLogger("", log4cplus::DEBUG_LOG_LEVEL));
  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  std::remove(path);
  EXPECT_NE(std::string::npos, text.find("ERROR Error:logged \"detail\" (OutputStuff.h:69)"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("below the threshold")) << text;
}

}  // namespace
