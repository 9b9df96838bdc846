// Runs one after another in one directory: each appends in order, the
// report shows only the last, and a run after the log has gone finds none.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::frozen_clock;

using namespace run_support::file_names;

TEST(repeated_runs, append_in_order_and_report_only_the_last) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    run_support::scratch directory;
    const char* clocks[] = {"1994-03-01 09:05:03", "1994-03-02 10:15:30", "1994-03-03 11:25:59"};
    const char* logs[] = {"one\r\n", "two\n", "three\r\n"};
    for (int index = 0; index < 3; ++index) {
        directory.write(source_log, logs[index]);
        EXPECT_EQ(directory.run(frozen_clock(clocks[index])).console, expected::successful_run);
    }
    EXPECT_EQ(directory.read(backup_file), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(directory.read(report), expected::header() + expected::row("11:25:59", "03/03/94"));
}

TEST(repeated_runs, a_second_run_finds_no_log) {
    run_support::scratch directory;
    directory.write(source_log, "text\r\n");
    auto first = directory.run();
    auto second = directory.run();
    EXPECT_EQ(first.console, expected::successful_run);
    EXPECT_EQ(second.console, expected::console(expected::not_available));
    EXPECT_EQ(second.exit_status, 0);
    EXPECT_EQ(directory.read(backup_file), "text\r\n");
    EXPECT_EQ(directory.read(report), expected::header());
}

}  // namespace
