// A new file renamed over the log's name while the run holds the log, as a
// logger that rotates by renaming does, is not the file that was copied:
// the deletion leaves it alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

// The hold's own look at the name comes before the log is read once more
// under it; the run is held in that read, after the hold's look and before
// the deletion, while the new file is renamed over the log.
TEST(renamed_over_in_the_hold, keeps_the_new_file) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    const std::string log = "copied line\r\n";
    const std::string new_log = "new file's line\r\n";
    run_support::scratch reference;
    reference.write(source_log, log);
    const std::string examinable = reference.with_every_process_examinable();
    const auto clean =
        reference.run(examinable + " " +
                      reference.traced("-P " + run_support::quoted(source_log) + " -P " +
                                       run_support::quoted(reference.path(source_log).string()) +
                                       " -e trace=pread64,fcntl,newfstatat,unlink"));
    const std::string hold = run_support::leases_work_in(reference) ? "F_SETLEASE, F_WRLCK" : "";
    const int read_under_the_hold =
        run_support::occurrence_of(clean.trace, "pread64", "pread64", hold);
    ASSERT_GT(read_under_the_hold, 0) << clean.trace;

    run_support::scratch directory;
    directory.write(source_log, log);
    directory.write("new.tmp", new_log);
    const auto run =
        directory.run(examinable + " " +
                      run_support::held_on(directory, source_log, "pread64", read_under_the_hold,
                                           "mv new.tmp " + source_log + " && touch ../renamed"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    ASSERT_TRUE(std::filesystem::exists(directory.work().parent_path() / "renamed"))
        << "the new file was not renamed over the log";
    EXPECT_EQ(run.console, expected::console(expected::backed_up + expected::not_removed));
    EXPECT_EQ(directory.read(source_log), new_log) << "the new file was deleted";
    EXPECT_EQ(directory.read(backup_file), log);
}

}  // namespace
