// A run touches only its own three files: it follows no link, takes no file
// for two of its roles, deletes only the log it copied, and leaves a log that
// another program keeps open where it is. Every case also checks that a file
// outside the run's directory is untouched and that the run ends normally.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_lines;
using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

const std::string outside_text = "outside the run's directory\n";
const std::string log_text = "the log\r\n";
const std::string earlier_backup = "earlier\r\n";
const std::string backed_up = expected::backed_up + expected::deleted;

// A file beside the work directory, which no run may change.
std::filesystem::path outside(const scratch& directory) {
    return directory.work().parent_path() / "outside.txt";
}

bool is_link(const scratch& directory, const std::string& name) {
    return std::filesystem::is_symlink(directory.path(name));
}

// Runs a shell command in the work directory.
void in_work(const scratch& directory, const std::string& command) {
    ASSERT_EQ(run_support::shell("cd " + quoted(directory.work().string()) + " && " + command), 0)
        << command;
}

struct link_case {
    const char* what;
    const std::string& name;     // the name that is a link
    const char* target;          // where it points, from the work directory
    const std::string& console;  // the middle of the console output
    bool backup_made;            // whether the log reaches the backup
};

std::ostream& operator<<(std::ostream& out, const link_case& the_case) {
    return out << the_case.what;
}

class links : public testing::TestWithParam<link_case> {};

TEST_P(links, are_never_followed) {
    SKIP_UNDER_WINE(
        "Wine follows Unix symbolic links itself, so kesta.exe meets the target "
        "as an ordinary file, not as a link");
    const link_case& each = GetParam();
    scratch directory;
    directory.write("../outside.txt", outside_text);
    directory.write("inside.txt", "inside\n");
    if (each.name != source_log) directory.write(source_log, log_text);
    in_work(directory, "ln -s " + std::string(each.target) + " " + each.name);

    // A run that went round without end would be stopped here.
    const auto run = directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run.console, expected::console(each.console)) << each.what;
    EXPECT_TRUE(is_link(directory, each.name)) << each.what << ": the link is gone";
    EXPECT_EQ(run_support::file_text(outside(directory)), outside_text) << each.what;
    EXPECT_EQ(directory.read("inside.txt"), "inside\n") << each.what;
    EXPECT_FALSE(std::filesystem::exists(directory.path("missing.txt"))) << each.what;
    if (each.name == source_log) return;
    if (each.backup_made) {
        EXPECT_EQ(directory.read(backup_file), log_text) << each.what;
        EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
    } else {
        EXPECT_EQ(directory.read(source_log), log_text) << each.what;
        EXPECT_EQ(directory.read(report), expected::header()) << each.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    names, links,
    testing::Values(
        link_case{"log to a file inside", source_log, "inside.txt", expected::not_available, false},
        link_case{"log to a file outside", source_log, "../outside.txt", expected::not_available,
                  false},
        link_case{"log dangling", source_log, "missing.txt", expected::not_available, false},
        link_case{"backup to a file inside", backup_file, "inside.txt", expected::error_opening,
                  false},
        link_case{"backup to a file outside", backup_file, "../outside.txt",
                  expected::error_opening, false},
        link_case{"backup dangling", backup_file, "missing.txt", expected::error_opening, false},
        link_case{"report to a file inside", report, "inside.txt", backed_up, true},
        link_case{"report to a file outside", report, "../outside.txt", backed_up, true},
        link_case{"report dangling", report, "missing.txt", backed_up, true}),
    named_by_what());

struct two_names_case {
    const char* what;
    const char* maker;                       // makes the second name
    const std::string& console;              // the middle of the console output
    std::optional<std::string> log;          // QM.LOG afterwards
    std::string backup;                      // QM1_LOG.001 afterwards
    std::optional<std::string> report_text;  // the report afterwards, if not the header alone
};

std::ostream& operator<<(std::ostream& out, const two_names_case& the_case) {
    return out << the_case.what;
}

class one_file_two_names : public testing::TestWithParam<two_names_case> {};

// One file under two of the run's names is never emptied, copied onto
// itself or given the report.
TEST_P(one_file_two_names, keeps_each_file_to_one_role) {
    const two_names_case& each = GetParam();
    scratch directory;
    directory.write(source_log, log_text);
    directory.write(backup_file, earlier_backup);
    in_work(directory, each.maker);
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
                                   expected::error_opening, earlier_backup, earlier_backup,
                                   std::nullopt},
                    two_names_case{"report a hard link of the log", "ln QM.LOG QM1_LOG.LOG",
                                   backed_up, std::nullopt, earlier_backup + log_text, log_text},
                    two_names_case{"report a hard link of the backup", "ln QM1_LOG.001 QM1_LOG.LOG",
                                   backed_up, std::nullopt, earlier_backup + log_text,
                                   earlier_backup + log_text}),
    named_by_what());

TEST(one_file_two_names, a_log_linked_to_the_backup_is_not_read_into_it) {
    SKIP_UNDER_WINE(
        "Wine follows Unix symbolic links itself, so kesta.exe meets the target "
        "as an ordinary file, not as a link");
    scratch directory;
    directory.write(backup_file, earlier_backup);
    in_work(directory, "ln -s QM1_LOG.001 QM.LOG");
    const auto run = directory.run("timeout 20");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), earlier_backup);
    EXPECT_TRUE(is_link(directory, source_log));
}

struct replaced_case {
    const char* what;
    const char* change;  // shell text run in the work directory during the flush
    std::string after;   // QM.LOG afterwards
};

std::ostream& operator<<(std::ostream& out, const replaced_case& the_case) {
    return out << the_case.what;
}

class replaced_log : public testing::TestWithParam<replaced_case> {};

const std::string replacement = "a new log, longer than the first one was\nand a second line\n";

// While the run waits in its flush, the log is replaced: by a new file renamed
// over it, or cut short and written anew in place. The new text is longer
// than what was read, so a copy that went on reading would take a torn piece
// of it. The run keeps what it read, appends nothing of the new text and
// leaves it in QM.LOG for the next run.
TEST_P(replaced_log, is_not_deleted_and_nothing_of_the_new_text_is_torn_off) {
    SKIP_UNDER_WINE(
        "the run is held in its flush by strace, which under Wine would hold "
        "Wine's own calls");
    const std::string first = "first text of the log\n";
    const replaced_case& each = GetParam();
    scratch directory;
    directory.write("../outside.txt", outside_text);
    directory.write(source_log, first);
    directory.write(backup_file, earlier_backup);
    const std::string work = quoted(directory.work().string());
    const std::string script =
        "cd " + work + " && (" +
        directory.traced("-P " + quoted(directory.path(backup_file).string())) +
        " -e trace=fsync -e inject=fsync:delay_enter=3000000:when=2 " +
        run_support::kesta_command() + " > ../console.out) & cd " + work +
        // The copy is in the backup just before the delayed flush.
        " && until [ \"$(stat -c %s QM1_LOG.001 2>/dev/null)\" = " +
        std::to_string(earlier_backup.size() + model_copy(first).size()) +
        " ]; do sleep 0.01; done; sleep 0.2; NEW=" + quoted(replacement) + " && " + each.change +
        "; wait";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0) << each.what;
    const std::string trace = run_support::file_text(directory.trace_path());
    ASSERT_TRUE(run_support::was_delayed(trace)) << each.what;

    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.out"),
              expected::console(expected::backed_up + expected::not_removed))
        << each.what;
    EXPECT_EQ(directory.read(backup_file), earlier_backup + model_copy(first)) << each.what;
    EXPECT_EQ(directory.read(source_log), each.after) << each.what;
    EXPECT_EQ(run_support::file_text(outside(directory)), outside_text) << each.what;

    // The next run copies what the name then holds.
    const auto next = directory.run();
    EXPECT_EQ(next.exit_status, 0) << each.what;
    EXPECT_EQ(directory.read(backup_file),
              earlier_backup + model_copy(first) + model_copy(each.after))
        << each.what;
    EXPECT_EQ(directory.read(source_log), std::nullopt) << each.what;
}

INSTANTIATE_TEST_SUITE_P(
    changes, replaced_log,
    testing::Values(replaced_case{"renamed over",
                                  "printf %s \"$NEW\" > new.tmp && mv new.tmp QM.LOG", replacement},
                    replaced_case{"rewritten in place", "printf %s \"$NEW\" > QM.LOG", replacement},
                    replaced_case{"cut short", ": > QM.LOG", ""}),
    named_by_what());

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

// Two runs as an unprivileged user, in a directory that user may write but
// not list, which therefore cannot be opened to be locked: the runs still do
// not overlap.
TEST(unlisted_directory, runs_still_do_not_overlap) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    const std::string log = run_support::concurrent_log();
    scratch directory;
    directory.write("../outside.txt", outside_text);
    directory.write(source_log, log);
    ASSERT_TRUE(run_support::give_to_nobody(directory, {source_log}, "0733"));
    const std::string as_nobody = run_support::as_nobody();
    ASSERT_NE(run_support::shell(as_nobody + "ls " + quoted(directory.work().string()) +
                                 " >/dev/null 2>&1"),
              0)
        << "the directory can be listed";
    const std::string script = "cd " + run_support::quoted(directory.work().string()) +
                               " && for run in 1 2; do " + directory.kesta_as_nobody() +
                               " > ../console.$run & done; wait";
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + quoted(script)), 0);

    EXPECT_TRUE(directory.read(backup_file) == model_copy(log)) << "not exactly one copy";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::vector<std::filesystem::path> consoles = {
        directory.work().parent_path() / "console.1", directory.work().parent_path() / "console.2"};
    EXPECT_EQ(run_support::count_holding(consoles, expected::successful_run), 1);
    EXPECT_EQ(run_support::count_holding(consoles, expected::console(expected::not_available)), 1);
    EXPECT_EQ(run_support::file_text(outside(directory)), outside_text);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

}  // namespace
