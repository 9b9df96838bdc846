// kesta's lines in the journal: a line gets its priority only when standard
// error is the journal, as JOURNAL_STREAM names it, and a run without a log
// leaves a notice naming its directory.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::read_only_log;
using run_support::scratch;

using namespace run_support::file_names;

std::string end_of_line() { return expected::system_line_end(run_support::under_wine()); }

// What standard error received, written to a file of the test's own, so
// that its device and inode can be named in JOURNAL_STREAM as systemd does.
struct error_file {
    explicit error_file(const scratch& directory)
        : path((directory.work().parent_path() / "journal.stream").string()) {
        run_support::shell(": > " + run_support::quoted(path));
    }
    // JOURNAL_STREAM naming this file, as a prefix of the command line.
    [[nodiscard]] std::string naming_itself() const {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) ADD_FAILURE() << "cannot stat " << path;
        return "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
               std::to_string(status.st_ino) + " ";
    }
    // The tail of the command line that sends both streams here: standard
    // output to console.out beside it.
    [[nodiscard]] std::string tail() const {
        return "> " + run_support::quoted(path + ".console") + " 2>> " + run_support::quoted(path);
    }
    [[nodiscard]] std::string errors() const { return run_support::file_text(path); }
    [[nodiscard]] std::string console() const { return run_support::file_text(path + ".console"); }
    std::string path;
};

struct journal_case {
    const char* name;
    // Sets up the work directory; returns the arguments of the run.
    std::string (*prepare)(const scratch&);
    const char* priority;  // the prefix in the journal
    std::string line;      // the line without it
    friend std::ostream& operator<<(std::ostream& out, const journal_case& each) {
        return out << each.name;
    }
};

std::string read_only_backup(const scratch& directory) {
    directory.write(source_log, "log\r\n");
    directory.write(backup_file, "earlier\r\n", 0444);
    return "";
}

std::string unused_argument(const scratch& directory) {
    directory.write(source_log, "log\r\n");
    return "/srv/quillmarsh";
}

std::string log_a_directory(const scratch& directory) {
    run_support::shell("mkdir " + quoted(directory.path(source_log).string()));
    return "";
}

class journal : public testing::TestWithParam<journal_case> {};

// Under systemd the journal reads the sd-daemon prefix as the line's
// priority: a night whose log did not reach the backup is an error, one
// whose log stayed, or that was given an argument in vain, a warning. On
// Windows there is no such stream and the line stays as it is.
TEST_P(journal, gives_the_line_its_priority_only_when_standard_error_is_the_journal) {
    const journal_case& each = GetParam();
    scratch directory;
    const std::string arguments = each.prepare(directory);
    error_file stream(directory);
    const auto run = directory.run(stream.naming_itself(), stream.tail(), arguments);
    EXPECT_EQ(run.exit_status, 0);
    const std::string priority = run_support::under_wine() ? "" : each.priority;
    EXPECT_EQ(stream.errors(), priority + each.line + end_of_line());
}

INSTANTIATE_TEST_SUITE_P(
    failures, journal,
    testing::Values(
        journal_case{"backup_not_opened", read_only_backup, "<3>",
                     "kesta: *** Error opening  QM1_LOG.001 ***"},
        journal_case{"log_not_removed", read_only_log, "<4>", "kesta: Could not remove QM.LOG"},
        journal_case{"log_cannot_be_used", log_a_directory, "<4>",
                     "kesta: QM.LOG cannot be used: it is a directory"},
        journal_case{"argument_not_used", unused_argument, "<4>",
                     "kesta: the argument '/srv/quillmarsh' is not used; kesta works in the "
                     "current directory"}),
    [](const testing::TestParamInfo<journal_case>& info) { return std::string(info.param.name); });

// JOURNAL_STREAM is inherited by everything a unit starts, so it alone does
// not make standard error the journal: a redirected standard error, a
// variable that names no file, and a malformed one leave the line alone.
TEST(journal, stream_that_is_not_standard_error_leaves_the_line_alone) {
    const std::string line = "kesta: *** Error opening  QM1_LOG.001 ***" + end_of_line();
    scratch other;
    error_file elsewhere(other);
    for (const std::string& variable : {elsewhere.naming_itself(), std::string("JOURNAL_STREAM= "),
                                        std::string("JOURNAL_STREAM=1:x "),
                                        std::string("JOURNAL_STREAM=12345 "), std::string("")}) {
        scratch directory;
        read_only_backup(directory);
        error_file stream(directory);
        (void)directory.run(variable, stream.tail());
        EXPECT_EQ(stream.errors(), line) << variable;
        EXPECT_EQ(stream.console(), expected::console(expected::error_opening)) << variable;
    }
}

// A unit pointed at a directory without the log shows in the journal: one
// notice names the directory, escaped as an argument is. Anywhere else a
// missing log is no news, and the console is the same either way.
TEST(journal, stream_of_a_run_without_a_log_gets_a_notice_naming_the_directory) {
    std::vector<std::pair<std::string, std::string>> work_names{{"work", "work"}};
    // Windows names hold no quote or control character to escape.
    if (!run_support::under_wine()) work_names.emplace_back("night's\tlog", "night\\'s\\x09log");
    for (const auto& [work_name, shown] : work_names) {
        SCOPED_TRACE(shown);
        scratch directory(work_name);
        error_file journal_stream(directory);
        (void)directory.run(journal_stream.naming_itself(), journal_stream.tail());
        const std::string parent =
            std::filesystem::canonical(directory.work()).parent_path().string();
        const std::string notice =
            "<5>kesta: QM.LOG is not in '" + parent + "/" + shown + "'" + end_of_line();
        EXPECT_EQ(journal_stream.errors(), run_support::under_wine() ? "" : notice);
        EXPECT_EQ(journal_stream.console(), expected::console(expected::not_available));

        scratch other;
        error_file elsewhere(other);
        for (const std::string& variable : {elsewhere.naming_itself(), std::string("")}) {
            error_file stream(directory);
            (void)directory.run(variable, stream.tail());
            EXPECT_EQ(stream.errors(), "") << variable;
            EXPECT_EQ(stream.console(), expected::console(expected::not_available)) << variable;
        }
    }
}

}  // namespace
