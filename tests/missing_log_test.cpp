// Runs that find no log to back up, or only a file that is no log: each is
// reported and leaves the backup as it was.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// In both fields nullopt means there is no backup file, while an empty string means a file of zero
// bytes; the two must stay distinct, since a run turns the second into the first.
struct missing_log_case {
    const char* what;
    std::optional<std::string> backup_before;
    std::optional<std::string> backup_after;
};

using table_cases::operator<<;

class missing_log : public testing::TestWithParam<missing_log_case> {};

TEST_P(missing_log, is_reported_and_leaves_the_backup_as_it_was) {
    const missing_log_case& each = GetParam();
    scratch directory;
    if (each.backup_before) directory.write(backup_file, *each.backup_before);
    // The old report is over 5000 bytes, so a run that wrote its header over it without truncating
    // would leave a tail of x's and fail the exact comparison with the header below.
    directory.write(report, "an old report\r\n" + std::string(5000, 'x'));
    auto run = directory.run();
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(expected::not_available)) << each.what;
    EXPECT_EQ(directory.read(backup_file), each.backup_after) << each.what;
    EXPECT_EQ(directory.read(report), expected::header()) << each.what;
    // The whole directory listing is compared, so a leftover note or a newly created log fails the
    // case too. The names must stand in the order names() gives them.
    const std::vector<std::string> left = each.backup_after
                                              ? std::vector<std::string>{backup_file, report}
                                              : std::vector<std::string>{report};
    EXPECT_EQ(directory.names(), left) << each.what;
}

// The second case has the DOS end-of-file byte 0x1A before its last byte and no final line end, so
// cutting the text at that byte or tidying its end would show.
INSTANTIATE_TEST_SUITE_P(
    backups, missing_log,
    testing::Values(missing_log_case{"no backup before: none after", std::nullopt, std::nullopt},
                    missing_log_case{"earlier backups stay byte for byte", "run one\r\n\x1A\xB3",
                                     "run one\r\n\x1A\xB3"},
                    missing_log_case{"an empty backup is removed", "", std::nullopt}),
    named_by_what());

// Mode 0444 makes the backup read-only, yet the console must hold only the message about the log.
TEST(missing_log, takes_precedence_over_a_backup_that_cannot_be_opened) {
    scratch directory;
    directory.write(backup_file, "earlier\r\n", 0444);
    auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), "earlier\r\n");
    EXPECT_EQ(directory.read(report), expected::header());
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// Whatever is not a regular file is no log; a FIFO without a writer must not
// hold the run up.
class missing_log_odd_file : public testing::TestWithParam<const char*> {};

TEST_P(missing_log_odd_file, odd_files_are_not_available_as_a_log) {
    const char* maker = GetParam();
    scratch directory;
    ASSERT_EQ(
        run_support::shell("cd " + run_support::quoted(directory.work().string()) + " && " + maker),
        0);
    // A run stuck on the FIFO, or reading /dev/zero without end, is stopped after 20 seconds, and
    // timeout's status 124 then fails the check for 0.
    auto run = directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0) << maker;
    EXPECT_EQ(run.console, expected::console(expected::not_available)) << maker;
    EXPECT_EQ(directory.read(backup_file), std::nullopt) << maker;
    EXPECT_EQ(directory.read(report), expected::header()) << maker;
}

INSTANTIATE_TEST_SUITE_P(missing_log, missing_log_odd_file,
                         testing::Values("mkdir QM.LOG", "mkfifo QM.LOG", "ln -s /dev/zero QM.LOG",
                                         "ln -s missing QM.LOG"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Test names allow only letters, digits and underscores, so the shell
                             // commands can't serve as they are.
                             return case_name(info.param);
                         });

}  // namespace
