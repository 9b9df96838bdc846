// A log that another program keeps open while kesta runs: a Linux writer,
// or Windows writers, loggers and viewers beside kesta.exe. The run copies
// what is there and does not delete the file under its writer, so every
// line is in the backup or still in the log, and none is copied twice.
#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_lines;

using namespace run_support::file_names;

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
    run_support::scratch directory;
    directory.write(source_log, "");
    const std::string work = run_support::quoted(directory.work().string());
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
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + run_support::quoted(script)), 0);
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

using table_cases::operator<<;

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
    run_support::scratch directory;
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

}  // namespace
