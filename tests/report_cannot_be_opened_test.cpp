// A run whose report cannot be opened: the backup and the log's deletion
// still happen.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

TEST(report_cannot_be_opened, backup_and_deletion_still_happen) {
    scratch directory;
    std::filesystem::create_directory(directory.path(report));
    directory.write(source_log, "log\r\n");
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(directory.path(report)));
}

}  // namespace
