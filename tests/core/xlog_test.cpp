/*
 * Checks log output in two ways: a line composed in memory is compared whole, while the global
 * logger's stderr is only matched by pattern, because its time and stack trace vary.
 */
#include "core/xlog.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(Xlog, TabSeparatedLineWithCallerAndFields) {
  const auto loc = core::SourceLocation::current();
  const std::string line = xlog::Compose(xlog::Level::kInfo, loc, "dial ok",
                                         {xlog::String("addr", "127.0.0.1"), xlog::Int("port", 9)});
  EXPECT_EQ(line, "INFO\tcore/xlog_test.cpp:" + std::to_string(loc.line()) +
                      "\tdial ok\t{\"addr\": \"127.0.0.1\", \"port\": 9}");
}

TEST(Xlog, ErrorsCarryAStackTraceAndMillisecondTime) {
  testing::internal::CaptureStderr();
  xlog::L().Infof("plain %d", 1);
  xlog::L().Errorf("broken %s", "pipe");
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex info(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tINFO\tcore/xlog_test\.cpp:\d+\tplain 1\n)");
  EXPECT_TRUE(std::regex_search(out, info)) << out;
  // Later checks start at the error's own level, so the info line before it cannot satisfy them.
  const auto pos = out.find("\tERROR\t");
  ASSERT_NE(pos, std::string::npos) << out;
  const std::string rest = out.substr(pos);
  EXPECT_NE(rest.find("broken pipe\n"), std::string::npos);
  // The message line supplies one newline, so at least two more must follow.
  EXPECT_GT(std::count(rest.begin(), rest.end(), '\n'), 2) << "stack trace lines expected";
}

}  // namespace
