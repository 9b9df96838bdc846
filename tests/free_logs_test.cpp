// A log that no other program holds open is deleted, on a file system that
// grants no lease as well.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// With no other holder at all, a log on a ramfs, which grants no lease on
// this kernel, is deleted: the look does not refuse everything.
TEST(free_logs, are_deleted_on_a_ramfs) {
    SKIP_UNDER_WINE("kesta.exe deletes through a handle that shares nothing, without a lease");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, "line 0\n");
    const auto run = directory.run(directory.with_every_process_examinable() + " " +
                                   directory.traced("-e trace=fcntl,unlink"));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "line 0\r\n");
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
    // Which proof the run had: the lease, where this kernel grants one on a
    // ramfs, or the look.
    ::testing::Test::RecordProperty(
        "lease_granted", run.trace.find("F_SETLEASE, F_WRLCK) = 0") != std::string::npos ? 1 : 0);
}

}  // namespace
