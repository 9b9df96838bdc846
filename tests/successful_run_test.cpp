// A successful run of kesta in a fresh directory: its console output and
// the files it leaves, byte for byte, dated from one reading of the clock.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// The permission bits of a file in the work directory, without the file type. The status starts
// zeroed, so a file that cannot be examined gives 0, which no expected mode here equals.
mode_t mode_of(const scratch& directory, const std::string& name) {
    struct stat status {};
    stat(directory.path(name).c_str(), &status);
    return status.st_mode & 07777;
}

TEST(successful_run, leaves_exact_console_report_and_backup) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    scratch directory;
    directory.write(source_log, "first line\r\nsecond line\r\n");
    // An earlier backup shows that the run appends to it rather than replacing it.
    directory.write(backup_file, "earlier\r\n");
    auto run = directory.run(run_support::frozen_clock("1994-03-01 09:05:03"));

    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "earlier\r\nfirst line\r\nsecond line\r\n");
    EXPECT_EQ(directory.read(report), expected::header() + expected::row("09:05:03", "03/01/94"));
    // This checks the expected text itself: the report is compared with the same header, so that
    // comparison alone would not notice a header of the wrong length.
    EXPECT_EQ(expected::header().size(), 560u);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    // The whole listing is compared, so any working file left behind fails the test.
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

struct clock_case {
    const char* moment;
    const char* time;
    const char* date;
};

// Lets GoogleTest print a failing case by its moment rather than as the raw bytes of its pointers.
std::ostream& operator<<(std::ostream& out, const clock_case& the_case) {
    return out << the_case.moment;
}

class successful_run : public testing::TestWithParam<clock_case> {};

TEST_P(successful_run, dates_and_times_come_from_one_clock_reading) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    const clock_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "x\r\n");
    auto run = directory.run(run_support::frozen_clock(each.moment));
    EXPECT_EQ(directory.read(report), expected::header() + expected::row(each.time, each.date))
        << each.moment;
}

// A leap day at midnight, the last second of a year, and an afternoon in a two-digit month:
// 14:07:45 stays on the 24-hour clock, and 2005-10-09 becomes 10/09/05, month first.
INSTANTIATE_TEST_SUITE_P(clocks, successful_run,
                         testing::Values(clock_case{"2000-02-29 00:00:00", "00:00:00", "02/29/00"},
                                         clock_case{"1999-12-31 23:59:59", "23:59:59", "12/31/99"},
                                         clock_case{"2005-10-09 14:07:45", "14:07:45", "10/09/05"}),
                         [](const testing::TestParamInfo<clock_case>& info) {
                             return case_name(info.param.moment);
                         });

TEST(successful_run, created_files_are_ordinary_writable_files) {
    scratch directory;
    directory.write(source_log, "x\r\n");
    // The umask is fixed so the result does not depend on the caller's: 0666 without 022 is 0644.
    directory.run("umask 022 &&");
    EXPECT_EQ(mode_of(directory, backup_file), 0644u);
    EXPECT_EQ(mode_of(directory, report), 0644u);
}

}  // namespace
