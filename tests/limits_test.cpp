// Limits a run meets from its environment: a file size limit makes a failed
// copy like a full disk, and a umask that takes the owner's write bit still
// leaves files the next run can write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

struct stat status_of(const scratch& directory, const std::string& name) {
    struct stat status {};
    EXPECT_EQ(lstat(directory.path(name).c_str(), &status), 0) << name;
    return status;
}

// Under a file size limit a write fails like one on a full disk: the run
// ends normally, the log stays and the backup is cut back.
TEST(limits, a_file_size_limit_is_a_failed_copy) {
    SKIP_UNDER_WINE("Wine's own file writes meet the limit, not kesta.exe's");
    const std::string log = run_support::log_of_size(1'000'000, "limited line ", "\n");
    scratch directory;
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const auto run = directory.run("prlimit --fsize=300000");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(source_log), log);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
}

// Files a run makes keep their owner's write permission under any umask, so
// the next run can still append to the backup and rewrite the report.
TEST(limits, files_made_under_umask_277_stay_writable) {
    scratch directory;
    directory.write(source_log, "first\n");
    directory.run("umask 277;");
    // The backup takes the log's mode (0644), whatever the umask; the report
    // follows the umask, with its owner's write permission.
    for (const auto& [name, wanted] : {std::pair{backup_file, 0644u}, std::pair{report, 0600u}}) {
        const mode_t mode = status_of(directory, name).st_mode & 07777;
        EXPECT_NE(mode & S_IWUSR, 0u) << name;
        // Under Wine the files are made by the wineserver, under its own umask.
        if (!run_support::under_wine()) {
            EXPECT_EQ(mode, wanted) << name;
        }
    }
    directory.write(source_log, "second\n");
    const auto second = directory.run("umask 277;");
    EXPECT_EQ(second.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "first\r\nsecond\r\n");
    const auto report_text = directory.read(report);
    ASSERT_TRUE(report_text.has_value()) << "no report";
    EXPECT_EQ(report_text->size(), 560u + 72u);
}

}  // namespace
