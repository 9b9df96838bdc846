// Runs whose backup cannot be opened: the log and the backup stay as they
// were.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// The label what becomes both the test's name and its printed value; maker is a shell command that
// puts the unopenable backup in place.
struct opening_case {
    const char* what;
    const char* maker;
};

using table_cases::operator<<;

class backup_cannot_be_opened : public testing::TestWithParam<opening_case> {};

TEST_P(backup_cannot_be_opened, keeps_log_and_backup) {
    const opening_case& each = GetParam();
    scratch directory;
    // The maker runs inside the scratch directory, since it names the backup by a relative path;
    // if it fails, the test stops here.
    ASSERT_EQ(run_support::shell("cd " + run_support::quoted(directory.work().string()) + " && " +
                                 each.maker),
              0);
    const auto backup_before = directory.read(backup_file);
    directory.write(source_log, "precious\r\n");
    auto run = directory.run();
    // A failed opening still exits with 0, so only the console text tells it from a successful
    // run.
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(expected::error_opening)) << each.what;
    EXPECT_EQ(directory.read(source_log), "precious\r\n") << each.what;
    EXPECT_EQ(directory.read(backup_file), backup_before) << each.what;
    EXPECT_EQ(directory.read(report), expected::header()) << each.what;
}

// case_name turns "read-only backup" into read_only_backup, so labels must stay distinct after
// that folding.
INSTANTIATE_TEST_SUITE_P(
    backups, backup_cannot_be_opened,
    testing::Values(opening_case{"read-only backup",
                                 "printf 'earlier\\r\\n' > QM1_LOG.001 && chmod 0444 QM1_LOG.001"},
                    opening_case{"backup is a directory", "mkdir QM1_LOG.001"}),
    named_by_what());

}  // namespace
