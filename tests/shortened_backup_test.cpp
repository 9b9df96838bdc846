// A backup cut short in place after the copy was noted complete, as a
// scrubber's truncate does, no longer holds the whole copy: the log stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// The run is held in the flush of the report's row, after the note that
// says the copy is whole, while the backup is cut back into the copy; the
// backup is the same file under the same name, only shorter than the note
// says.
TEST(shortened_backup, keeps_the_log) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    const std::string log = "first line\r\nsecond line\r\n";
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const std::string cut_length = std::to_string(expected::earlier_backup.size() + 5);
    const auto run = directory.run(
        directory.with_every_process_examinable() + " " +
        run_support::held_on(directory, report, "fsync", 1,
                             "truncate -s " + cut_length + " " + backup_file + " && touch ../cut"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    ASSERT_TRUE(std::filesystem::exists(directory.work().parent_path() / "cut"))
        << "the backup was not cut";
    EXPECT_EQ(run.console, expected::console(expected::backed_up + expected::not_removed));
    EXPECT_EQ(directory.read(source_log), log)
        << "the log went with the copy cut out of the backup";
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + log.substr(0, 5));
}

}  // namespace
