// A run whose report is read-only: the console shows nothing of it.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

// Runs the program in two scratch directories that differ only in a report already there with mode
// 0444, and compares the consoles. The second run must still copy and delete its log, and the old
// report must keep its bytes.
TEST(read_only_report, changes_nothing_on_the_console) {
    run_support::scratch writable;
    writable.write(source_log, "log\r\n");
    const auto with_writable_report = writable.run();

    run_support::scratch read_only;
    read_only.write(source_log, "log\r\n");
    read_only.write(report, "old report\r\n", 0444);
    const auto with_read_only_report = read_only.run();

    EXPECT_EQ(with_read_only_report.console, with_writable_report.console);
    EXPECT_EQ(with_read_only_report.console, expected::successful_run);
    EXPECT_EQ(read_only.read(report), "old report\r\n");
    EXPECT_EQ(read_only.read(backup_file), "log\r\n");
    EXPECT_EQ(read_only.read(source_log), std::nullopt);
}

}  // namespace
