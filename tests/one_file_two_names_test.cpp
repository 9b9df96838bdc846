// A run takes no file for two of its roles: one file under two of the
// run's names, the note file's included, is never emptied, copied onto
// itself, given the report or cleared away.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::is_link;
using run_support::scratch;

using namespace run_support::file_names;

const std::string log_text = "the log\r\n";

struct two_names_case {
    const char* what;
    const char* maker;                       // makes the second name
    const std::string& console;              // the middle of the console output
    std::optional<std::string> log;          // QM.LOG afterwards
    std::string backup;                      // QM1_LOG.001 afterwards
    std::optional<std::string> report_text;  // the report afterwards, if not the header alone
};

using table_cases::operator<<;

class one_file_two_names : public testing::TestWithParam<two_names_case> {};

// One file under two of the run's names is never emptied, copied onto
// itself or given the report.
TEST_P(one_file_two_names, keeps_each_file_to_one_role) {
    const two_names_case& each = GetParam();
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, expected::earlier_backup);
    run_support::in_work(directory, each.maker);
    const auto run = directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(each.console)) << each.what;
    EXPECT_EQ(directory.read(source_log), each.log) << each.what;
    EXPECT_EQ(directory.read(backup_file), each.backup) << each.what;
    EXPECT_EQ(directory.read(report), each.report_text.value_or(expected::header())) << each.what;
}

INSTANTIATE_TEST_SUITE_P(
    links, one_file_two_names,
    testing::Values(two_names_case{"log a hard link of the backup", "ln -f QM1_LOG.001 QM.LOG",
                                   expected::error_opening, expected::earlier_backup,
                                   expected::earlier_backup, std::nullopt},
                    two_names_case{"report a hard link of the log", "ln QM.LOG QM1_LOG.LOG",
                                   expected::backed_up_and_deleted, std::nullopt,
                                   expected::earlier_backup + log_text, log_text},
                    two_names_case{"report a hard link of the backup", "ln QM1_LOG.001 QM1_LOG.LOG",
                                   expected::backed_up_and_deleted, std::nullopt,
                                   expected::earlier_backup + log_text,
                                   expected::earlier_backup + log_text}),
    named_by_what());

TEST(one_file_two_names, a_log_linked_to_the_backup_is_not_read_into_it) {
    SKIP_UNDER_WINE(
        "Wine follows Unix symbolic links itself, so kesta.exe meets the target "
        "as an ordinary file, not as a link");
    scratch directory;
    directory.write(backup_file, expected::earlier_backup);
    run_support::in_work(directory, "ln -s QM1_LOG.001 QM.LOG");
    const auto run = directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup);
    EXPECT_TRUE(is_link(directory, source_log));
}

struct note_role_case {
    std::string name;
    // The file that the note file is a hard link of, and what it holds.
    std::string linked;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const note_role_case& the_case) {
    return out << the_case.name;
}

class a_note_file_in_another_role : public testing::TestWithParam<note_role_case> {};

// A note file that is the backup or the report under another name is not cleared away.
TEST_P(a_note_file_in_another_role, is_not_deleted_by_a_run_without_a_log) {
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    const note_role_case& each = GetParam();
    directory.write(each.linked, each.text);
    std::filesystem::create_hard_link(directory.path(each.linked), directory.path(note_file));
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    ASSERT_TRUE(std::filesystem::exists(directory.path(note_file))) << "the note file is deleted";
    EXPECT_TRUE(
        std::filesystem::equivalent(directory.path(note_file), directory.path(each.linked)));
    EXPECT_EQ(directory.read(each.linked), each.text);
}

INSTANTIATE_TEST_SUITE_P(
    one_file_two_names, a_note_file_in_another_role,
    testing::Values(note_role_case{"a_hard_link_of_the_backup", backup_file, "earlier backup\r\n"},
                    note_role_case{"a_hard_link_of_the_report", report,
                                   expected::header() + expected::row("09:05:03", "03/01/94")}),
    [](const testing::TestParamInfo<note_role_case>& info) { return info.param.name; });

}  // namespace
