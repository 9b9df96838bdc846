// Runs on a full file system: the log must stay, the backup must return to
// its earlier length or not be left at all, and the run must still end on
// the farewell screen with status 0.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

TEST(full_disk, keeps_the_log_and_cuts_the_backup_back) {
    run_support::scratch directory;
    if (!directory.mount_small_disk("256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string log(std::size_t{150} * 1024, 'L');
    const std::string earlier(std::size_t{40} * 1024, 'E');
    directory.write(source_log, log);
    directory.write(backup_file, earlier);
    struct statvfs disk {};
    ASSERT_EQ(statvfs(directory.work().c_str(), &disk), 0);
    ASSERT_LT(disk.f_bavail * disk.f_frsize, log.size()) << "the disk would not fill up";

    auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log);
    EXPECT_EQ(directory.read(backup_file), earlier);
    EXPECT_EQ(directory.read(report), expected::header());
}

TEST(full_disk, a_new_backup_is_not_left_with_a_fragment) {
    run_support::scratch directory;
    if (!directory.mount_small_disk("256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string log(std::size_t{200} * 1024, 'L');
    directory.write(source_log, log);
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log);
    const auto backup = directory.read(backup_file);
    EXPECT_TRUE(!backup || backup->empty());
}

}  // namespace
