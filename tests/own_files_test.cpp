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

std::set<int> line_numbers(const std::string& text) {
    const std::vector<int> numbers = numbered_lines(text);
    return {numbers.begin(), numbers.end()};
}

// The numbers from 0 up to, not including, count.
std::vector<int> first_numbers(int count) {
    std::vector<int> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

// A program that keeps the log open and writes a numbered line every few
// milliseconds, before, during and after a run: the run copies what is there
// but does not delete the file under the writer, so every line is in the
// backup or still in QM.LOG.
TEST(log_held_open, by_a_writer_loses_no_line) {
    SKIP_UNDER_WINE(
        "the writer is a Linux process, whose open handle Wine's sharing rules "
        "do not see");
    scratch directory;
    directory.write(source_log, "");
    const std::string work = quoted(directory.work().string());
    // The writer says when it has the log open, and goes on writing until
    // the run has ended and it has written a hundred lines at least.
    const std::string script =
        "cd " + work +
        " || exit; { exec 3>>QM.LOG; touch ../writer.ready; i=0; "
        "while [ $i -lt 100 ] || [ ! -e ../run.done ]; do echo \"line $i\" >&3; i=$((i+1)); "
        "sleep 0.005; done; echo $i > ../writer.count; } & "
        "until [ -e ../writer.ready ]; do sleep 0.01; done; sleep 0.1; " +
        directory.traced("-e trace=fcntl") + " " + run_support::kesta_command() +
        " > ../console.out; touch ../run.done; wait";
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + quoted(script)), 0);
    const std::string trace = run_support::file_text(directory.trace_path());
    ASSERT_TRUE(std::regex_search(trace, std::regex(R"(F_SETLEASE, F_WRLCK\)\s+= -1 EAGAIN)")))
        << "the writer did not hold the log open during the run\n"
        << trace;
    const int line_count =
        std::stoi(run_support::file_text(directory.work().parent_path() / "writer.count"));

    EXPECT_EQ(run_support::file_text(directory.work().parent_path() / "console.out"),
              expected::console(expected::backed_up + expected::not_removed));
    const auto log = directory.read(source_log);
    ASSERT_TRUE(log) << "the log was deleted under its writer";
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup);
    std::set<int> found = line_numbers(*backup);
    const std::set<int> in_log = line_numbers(*log);
    EXPECT_FALSE(line_numbers(*backup).empty()) << "the run copied nothing";
    found.insert(in_log.begin(), in_log.end());
    for (int line = 0; line < line_count; ++line)
        EXPECT_TRUE(found.count(line) == 1) << "line " << line << " is lost";
    std::string all;
    for (int line = 0; line < line_count; ++line) all += "line " + std::to_string(line) + "\n";
    EXPECT_EQ(*log, all) << "the log lost text";
}

struct windows_program_case {
    const char* what;
    std::vector<std::string> modes;  // the helper programs started, in this order
    int runs;                        // kesta runs while they write
    // Whether a program keeps the log open through every run, so that no
    // run may delete it.
    bool held_open;
};

std::ostream& operator<<(std::ostream& out, const windows_program_case& the_case) {
    return out << the_case.what;
}

class log_held_open : public testing::TestWithParam<windows_program_case> {};

// Windows programs write numbered lines to the log, each in its own way,
// while kesta.exe runs: programs that keep the log open, a logger that opens
// and closes it for every line, and a viewer that holds it beside that
// logger. A log another program has open stays, with every line in it; a log
// that only the logger touches goes in every run, and what the logger wrote
// after it is in the next log. No line is lost, and none is copied twice.
TEST_P(log_held_open, by_windows_programs_loses_no_line) {
    const std::string helper = run_support::windows_helper_command();
    if (helper.empty())
        GTEST_SKIP() << "the helper programs are Windows programs, built and run only beside "
                        "kesta.exe under Wine";
    const windows_program_case& each = GetParam();
    scratch directory;
    directory.write(source_log, "");
    const std::filesystem::path beside = directory.work().parent_path();
    // Each helper says when it has the log open, and goes on until the
    // runs have ended and it has written a hundred lines at least.
    std::string script =
        "cd " + run_support::quoted(directory.work().string()) + " || exit 2; pids=; ";
    for (const std::string& mode : each.modes)
        script += helper + " " + mode + " QM.LOG ../stop 100 > ../" + mode +
                  ".out & pids=\"$pids $!\"; " + "until [ -e ../stop." + mode +
                  ".ready ]; do kill -0 $! || exit 3; sleep 0.01; done; ";
    script += "for run in $(seq " + std::to_string(each.runs) + "); do " +
              run_support::kesta_command() + " > ../console.$run; done; touch ../stop; " +
              "for pid in $pids; do wait $pid || exit 4; done";
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + run_support::quoted(script)), 0)
        << each.what;

    // What the helper that wrote lines says: how many, and how often an
    // open of the log was refused.
    std::istringstream said(run_support::file_text(beside / (each.modes.front() + ".out")));
    int line_count = 0;
    int refused = 0;
    ASSERT_TRUE(said >> line_count >> refused) << each.what;
    ASSERT_GE(line_count, 100) << each.what;
    ::testing::Test::RecordProperty(std::string(each.modes.front()) + "_refused_opens", refused);

    // A log held open stays in every run. One that only a logger touches goes,
    // or, where the logger has written again each time the run held it,
    // stays with what it wrote copied, since the log is held only for a
    // moment and the logger's open fails while it is.
    const std::string kept = expected::console(expected::backed_up + expected::not_removed);
    const std::string deleted = expected::console(expected::backed_up + expected::deleted);
    for (int run = 1; run <= each.runs; ++run) {
        const std::string said =
            run_support::file_text(beside / ("console." + std::to_string(run)));
        if (each.held_open)
            EXPECT_EQ(said, kept) << each.what << ": run " << run;
        else
            EXPECT_TRUE(said == deleted || said == kept) << each.what << ": run " << run << said;
    }

    const std::vector<int> backed_up = numbered_lines(directory.read(backup_file).value_or(""));
    const std::vector<int> in_log = numbered_lines(directory.read(source_log).value_or(""));
    EXPECT_FALSE(backed_up.empty()) << each.what << ": the runs copied nothing";
    if (each.held_open) {
        // The log was never deleted: it holds every line, and the backup
        // the lines written before the run's last read, once each.
        EXPECT_EQ(in_log, first_numbers(line_count)) << each.what << ": the log lost lines";
        EXPECT_EQ(backed_up, first_numbers(static_cast<int>(backed_up.size()))) << each.what;
    } else {
        // Once the logger has stopped, one more run takes what is left: the
        // backup then holds every line once, in order.
        const auto last = directory.run();
        EXPECT_EQ(last.console, deleted) << each.what;
        EXPECT_FALSE(directory.read(source_log).has_value()) << each.what;
        EXPECT_EQ(numbered_lines(directory.read(backup_file).value_or("")),
                  first_numbers(line_count))
            << each.what << ": a line is lost, twice or out of order";
    }
}

INSTANTIATE_TEST_SUITE_P(
    programs, log_held_open,
    testing::Values(
        windows_program_case{"writer through fopen(\"a\")", {"fopen_writer"}, 1, true},
        windows_program_case{
            "writer through CreateFile sharing everything", {"create_file_writer"}, 1, true},
        windows_program_case{"writer through _sopen with _SH_DENYNO", {"sopen_writer"}, 1, true},
        windows_program_case{"logger opening the log for each line", {"logger"}, 30, false},
        windows_program_case{
            "viewer sharing everything beside that logger", {"logger", "viewer"}, 1, true}),
    named_by_what());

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
