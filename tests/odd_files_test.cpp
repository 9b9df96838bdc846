// Runs among odd files: a directory where no file can be made is a backup
// that cannot be opened.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

TEST(odd_files, a_directory_where_no_file_can_be_made_is_a_backup_that_cannot_be_opened) {
    scratch directory;
    if (!directory.mount_small_disk("1m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    directory.write(source_log, "log\r\n");
    ASSERT_EQ(run_support::shell("mount -o remount,ro " + quoted(directory.work().string())), 0);
    const auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::error_opening));
    EXPECT_EQ(directory.read(source_log), "log\r\n");
    EXPECT_EQ(directory.names(), std::vector<std::string>{source_log});
}

}  // namespace
