/*
 * Drives the logger through its levels, line format, daily files and changes of settings. Settings
 * and clock are shared by the process, so the fixture restores both after each test and gives each
 * test its own directory. Console output is read by capturing stdout. File output is written by a
 * separate thread, so a test flushes, or retires that writer with another Init, before it reads a
 * file.
 */
#include "core/logs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/clock.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Counts how often it is formatted.
struct Counted {
  // A pointer, because the logger may copy its arguments: copies still add to the test's own
  // counter.
  int* count;
};
void GoPrint(std::string& out, const Counted& c, const text::Directive&) {
  ++*c.count;
  out += "counted";
}

// Builds the instant from local time, so expected stamps hold in any time zone. The tm fields
// count years from 1900 and months from 0, so December 2021 is stored as 121 and 11. With tm_isdst
// at -1, mktime works out daylight saving itself. time_t carries whole seconds here, so the
// microseconds are added afterwards.
Clock::time_point LocalAt(int year, int mon, int day, int h, int m, int s, int micros) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("logs_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a leftover directory from an earlier run is removed first; some
    // tests check that no file exists.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // File output is switched off before the directory is deleted, so that the logger no longer
    // points into it.
    logs::Init("../log", "logs", logs::kInfo, false);
    core::SetClockForTest(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogsTest, TimeStampDropsTrailingZeros) {
  // 500000 microseconds print as .5, since only trailing zeros go; a zero fraction loses its dot
  // as well, as the last case shows.
  EXPECT_EQ(logs::TimeStamp(LocalAt(2021, 12, 31, 10, 47, 6, 500000)), "2021/12/31 10:47:06.5");
  EXPECT_EQ(logs::TimeStamp(LocalAt(2021, 12, 31, 10, 47, 6, 123456)),
            "2021/12/31 10:47:06.123456");
  EXPECT_EQ(logs::TimeStamp(LocalAt(2021, 12, 31, 10, 47, 6, 0)), "2021/12/31 10:47:06");
}

TEST_F(LogsTest, LineFormatAndLevels) {
  core::SetClockForTest([] { return LocalAt(2021, 12, 31, 10, 47, 6, 0); });
  logs::Init(dir_.string(), "logs", logs::kInfo, false);
  int formatted = 0;
  testing::internal::CaptureStdout();
  logs::Debugf("hidden %v", Counted{&formatted});
  logs::Infof("shown %d", 7);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(formatted, 0) << "a suppressed level must not format its arguments";
  // "%-26s" pads the zero-fraction stamp; the function is the test body.
  const std::string want_head = "2021/12/31 10:47:06        [INF] ";
  // The stamp has 19 characters, so padding to 26 adds seven blanks, and one more separates it
  // from the tag.
  ASSERT_EQ(out.substr(0, want_head.size()), want_head);
  EXPECT_NE(out.find("LogsTest_LineFormatAndLevels_Test::TestBody("), std::string::npos) << out;
  // The last 11 characters run from the bracket that closes the function's parameters to the line
  // break.
  EXPECT_EQ(out.substr(out.size() - 11), "): shown 7\n");
  EXPECT_FALSE(fs::exists(dir_)) << "savefile off writes no file";
}

TEST_F(LogsTest, NegativeLevelWritesNothing) {
  // At level -1 even errors are suppressed, in both the formatted and the plain calls.
  logs::Init(dir_.string(), "logs", -1, false);
  testing::internal::CaptureStdout();
  logs::Errorf("nothing %d", 1);
  logs::Error("nothing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogsTest, PlainCallsAndPrefixAndTags) {
  logs::Init(dir_.string(), "logs", logs::kDebug, false, "svc");
  testing::internal::CaptureStdout();
  logs::Error("a", 1, 2, "b");
  logs::Waringf("w");
  logs::Debug(3);
  const std::string out = testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  EXPECT_EQ(l1.rfind("[svc] ", 0), 0u);
  EXPECT_NE(l1.find("[ERR]"), std::string::npos);
  // The plain call puts a blank only between two arguments that are both not texts: "a", 1, 2, "b"
  // gives "a1 2b".
  EXPECT_EQ(l1.substr(l1.size() - 7), ": a1 2b");
  EXPECT_NE(l2.find("[WRN]"), std::string::npos);
  EXPECT_NE(l3.find("[DBG]"), std::string::npos);
  EXPECT_EQ(logs::Tag(4), "TRC");
  EXPECT_EQ(logs::Tag(9), "unknown");
}

TEST_F(LogsTest, DayChangeSplitsFiles) {
  Clock::time_point now = LocalAt(2021, 12, 31, 23, 59, 59, 900000);
  // The writer thread reads the clock too, so now is only touched under this lock.
  std::mutex mu;
  core::SetClockForTest([&] {
    std::lock_guard l(mu);
    return now;
  });
  logs::Init(dir_.string(), "logs", logs::kInfo, true);
  logs::Infof("first");
  // The line must be on disk before the clock moves, or the writer could handle it on the new day.
  logs::FlushForTest();
  {
    std::lock_guard l(mu);
    // Only 200 milliseconds pass, but they cross midnight, which is enough for a new file.
    now = LocalAt(2022, 1, 1, 0, 0, 0, 100000);
  }
  logs::Infof("second");
  logs::FlushForTest();
  // Same day of the month, a month later, nothing in between: the open file is kept.
  {
    std::lock_guard l(mu);
    now = LocalAt(2022, 2, 1, 9, 0, 0, 0);
  }
  logs::Infof("third");
  logs::FlushForTest();
  const std::string a = ReadFile(dir_ / "logs-2021-12-31.log");
  const std::string b = ReadFile(dir_ / "logs-2022-01-01.log");
  EXPECT_NE(a.find(": first\n"), std::string::npos);
  EXPECT_EQ(a.find("second"), std::string::npos);
  EXPECT_NE(b.find(": second\n"), std::string::npos);
  EXPECT_NE(b.find(": third\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "logs-2022-02-01.log"));
}

TEST_F(LogsTest, ReinitRetiresTheEarlierWriter) {
  core::SetClockForTest([] { return LocalAt(2021, 12, 31, 10, 0, 0, 0); });
  logs::Init((dir_ / "old").string(), "a", logs::kInfo, true);
  for (int i = 0; i < 150; ++i) logs::Infof("old %d", i);  // more than the queue holds
  // Nothing flushes the first writer explicitly. This Init has to let it finish its queue, which
  // is why "old 149" is expected in the old file.
  logs::Init((dir_ / "new").string(), "b", logs::kInfo, true);
  logs::Infof("new line");
  logs::FlushForTest();
  const std::string old_text = ReadFile(dir_ / "old" / "a-2021-12-31.log");
  const std::string new_text = ReadFile(dir_ / "new" / "b-2021-12-31.log");
  EXPECT_NE(old_text.find(": old 149\n"), std::string::npos);
  EXPECT_EQ(old_text.find("new line"), std::string::npos);
  EXPECT_NE(new_text.find(": new line\n"), std::string::npos);
  EXPECT_EQ(new_text.find("old"), std::string::npos);
}

// An Init that retires a busy writer and another Init meanwhile: the level test must end in
// step with the settings installed last.
TEST_F(LogsTest, ConcurrentInitsKeepTheLevelTestInStep) {
  // The clock below blocks every thread except this one, so the test itself can go on logging and
  // calling Init.
  const std::thread::id test_thread = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto open = [&] {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  };
  // The writer thread stops at its clock until released, so retiring it takes that long.
  core::SetClockForTest([&] {
    if (std::this_thread::get_id() != test_thread) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return release; });
    }
    return LocalAt(2021, 12, 31, 10, 0, 0, 0);
  });
  logs::Init(dir_.string(), "logs", logs::kInfo, true);
  logs::Infof("busy");
  // This Init cannot finish while the old writer is held at its clock, which keeps the window open
  // for the second Init.
  std::thread retiring([&] { logs::Init(dir_.string(), "logs", logs::kWarning, false); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Info is switched off once the kWarning settings take effect, so this waits until the other
  // Init has installed them. The ten-second limit turns a missed update into a failure instead of
  // a hang.
  while (logs::Enabled(logs::kInfo) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(logs::Enabled(logs::kInfo)) << "installed settings not seen by the level test";
  // Installed last, while the first Init is still waiting for the writer. If that Init set the
  // level again on its way out, kDebug would be lost and the checks below would fail.
  logs::Init(dir_.string(), "logs", logs::kDebug, false);
  // The writer must be released before the join; in the other order both threads would wait
  // forever.
  open();
  retiring.join();
  EXPECT_TRUE(logs::Enabled(logs::kDebug));
  testing::internal::CaptureStdout();
  logs::Debugf("after");
  EXPECT_NE(testing::internal::GetCapturedStdout().find(": after\n"), std::string::npos);
}

TEST_F(LogsTest, FlushWritesWhatIsQueuedBeforeTheProcessEnds) {
  core::SetClockForTest([] { return LocalAt(2021, 12, 31, 10, 0, 0, 0); });
  logs::Init(dir_.string(), "logs", logs::kInfo, true);
  for (int i = 0; i < 100; ++i) logs::Errorf("server start failed %d", i);
  // Flush returns true when the queue was written within the limit, so even the last of the 100
  // lines must be in the file right afterwards.
  EXPECT_TRUE(logs::Flush(std::chrono::seconds(10)));
  EXPECT_NE(ReadFile(dir_ / "logs-2021-12-31.log").find(": server start failed 99\n"),
            std::string::npos);
}

TEST(LogsFunctionName, StripsReturnTypeAndParameters) {
  EXPECT_EQ(logs::FunctionName("void admins::SetCate(http::Context&)"), "admins::SetCate");
  EXPECT_EQ(logs::FunctionName("int main()"), "main");
  // The return type contains blanks and a comma of its own, so cutting at the first blank would
  // give the wrong name.
  EXPECT_EQ(logs::FunctionName("std::vector<int, std::allocator<int> > models::List(int)"),
            "models::List");
}

}  // namespace
