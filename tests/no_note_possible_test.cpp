// Runs that can keep no note: a note that cannot be written stops the
// copy, so no run copies the log twice.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

const std::string refused = expected::console(expected::error_writing);

// On a file system that keeps no notes with the backup, in a directory that
// the user may not write, no note can be kept and the log cannot go: a copy
// would be made again by every run, so none is made. The log stays whole.
TEST(no_note_possible, in_a_directory_the_user_may_not_write_copies_nothing_twice) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    run_support::scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    directory.write(report, "");
    ASSERT_TRUE(run_support::give_to_nobody(directory, {source_log, backup_file, report}, "0755"));
    for (int run = 1; run <= 3; ++run) {
        const auto result = directory.run_as_nobody();
        EXPECT_EQ(result.console, refused) << "run " << run;
        EXPECT_NE(result.errors.find("kesta: *** Error writing"), std::string::npos)
            << "run " << run << ": " << result.errors;
    }
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup)
        << "a copy was appended that the next run appends again";
    EXPECT_EQ(directory.read(source_log), expected::two_line_log);
    EXPECT_FALSE(directory.read(note_file).has_value());
}

// A note file of the program's own that may not be written holds an earlier
// run's note, which this run cannot replace, so the copy is not made.
TEST(no_note_possible, a_read_only_note_file_stops_the_copy) {
    SKIP_UNDER_WINE(
        "Wine's read-only attribute comes from the permission bits only for "
        "some users");
    run_support::scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    directory.write(note_file, "", 0444);
    const auto result = directory.run();
    EXPECT_EQ(result.console, refused);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
    EXPECT_EQ(directory.read(source_log), expected::two_line_log);
    EXPECT_EQ(directory.read(note_file), "");
}

}  // namespace
