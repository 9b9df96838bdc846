// The last moments of a run: the log goes only while the backup that stays
// is the one the copy went into, a logger that opens the log for each line
// loses no line at its deletion, a logger faster than the disk cannot keep a
// run from ending, and memory that runs out never ends a run that has
// touched a file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

const std::string earlier_backup = "earlier\r\n";

// A log of numbered lines, "line 0" to "line count - 1".
std::string numbered_log(int count) {
    std::string text;
    for (int line = 0; line < count; ++line) text += "line " + std::to_string(line) + "\n";
    return text;
}

// How many times each numbered line stands in a text.
std::vector<int> line_counts(const std::string& text, int count) {
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (const int number : run_support::numbered_lines(text))
        if (number >= 0 && number < count) ++seen[static_cast<std::size_t>(number)];
    return seen;
}

struct replaced_backup_case {
    const char* what;
    std::string replace;  // shell text, run in the work directory during the flush
};

std::ostream& operator<<(std::ostream& out, const replaced_backup_case& the_case) {
    return out << the_case.what;
}

class replaced_backup : public testing::TestWithParam<replaced_backup_case> {};

// A backup replaced under its name while the run flushes its copy (a scrubber
// that edits it with sed -i, a new file moved over it) no longer holds the
// copy: the log stays, and the next run copies it whole into the backup
// that is there then, so that no line is lost.
TEST_P(replaced_backup, keeps_the_log_for_the_next_run) {
    SKIP_UNDER_WINE("the run is held in its flush by strace, which sees Wine's calls");
    const replaced_backup_case& each = GetParam();
    scratch directory;
    const int count = 3000;
    const std::string log = numbered_log(count);
    directory.write(source_log, log);
    directory.write(backup_file, earlier_backup);
    const auto first = directory.run(directory.while_held("fsync", 2, each.replace));
    ASSERT_TRUE(run_support::was_delayed(first.trace));
    EXPECT_EQ(first.console, expected::console(expected::backed_up + expected::not_removed));
    EXPECT_EQ(directory.read(source_log), log) << "the log went with the replaced backup";

    const auto next = directory.run();
    EXPECT_EQ(next.console, expected::successful_run);
    EXPECT_FALSE(directory.read(source_log).has_value());
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    for (int line = 0; line < count; ++line)
        ASSERT_GE(line_counts(*backup, count)[static_cast<std::size_t>(line)], 1)
            << "line " << line << " is lost";
    EXPECT_EQ(backup->substr(backup->size() - model_copy(log).size()), model_copy(log));
}

INSTANTIATE_TEST_SUITE_P(
    scrubbers, replaced_backup,
    testing::Values(
        replaced_backup_case{"edited_with_sed", "sed -i 's/^earlier/EARLIER/' " + backup_file},
        replaced_backup_case{"moved_over",
                             "cp " + backup_file + " new.tmp && mv new.tmp " + backup_file}),
    named_by_what());

// A logger that opens the log for each line, as echo >> does, through many
// runs: every line it wrote ends up once, in the backup or in the log that
// stays, whenever its open came.
TEST(log_opened_for_each_line, loses_no_line_through_two_hundred_runs) {
    SKIP_UNDER_WINE("the logger is a Linux process, which Wine's sharing rules do not see");
    scratch directory;
    directory.write(source_log, "");
    const std::string script =
        "cd " + quoted(directory.work().string()) +
        " || exit 2; { i=0; while [ ! -e ../stop ]; do echo \"line $i\" >> QM.LOG; i=$((i+1)); "
        "sleep 0.002; done; echo $i > ../logger.count; } & logger=$!; "
        "for run in $(seq 200); do " +
        run_support::kesta_command() + " > /dev/null 2>&1; done; touch ../stop; wait $logger";
    ASSERT_EQ(run_support::shell("timeout 280 bash -c " + quoted(script)), 0);
    const int count =
        std::stoi(run_support::file_text(directory.work().parent_path() / "logger.count"));
    ASSERT_GT(count, 200) << "the logger hardly wrote";
    const std::string everything =
        directory.read(backup_file).value_or("") + directory.read(source_log).value_or("");
    const std::vector<int> seen = line_counts(everything, count);
    int lost = 0;
    int twice = 0;
    for (int times : seen) {
        if (times == 0) ++lost;
        if (times > 1) ++twice;
    }
    EXPECT_EQ(lost, 0) << "lines lost of " << count;
    EXPECT_EQ(twice, 0) << "lines copied twice of " << count;
}

// A Windows appender that opens the log once for each line and drops the
// line when the open is refused, as cmd's echo >> does, while runs go by:
// every line it wrote ends up once, in the backup or in the log, and the
// log is kept from it only for the moment of its deletion, so that hardly a
// line is refused.
TEST(log_opened_for_each_line, by_a_windows_appender_loses_no_line_it_wrote) {
    const std::string helper = run_support::windows_helper_command();
    if (helper.empty())
        GTEST_SKIP() << "the appender is a Windows program, built and run only beside kesta.exe "
                        "under Wine";
    scratch directory;
    directory.write(source_log, "");
    const std::filesystem::path beside = directory.work().parent_path();
    const int runs = 30;
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; " + helper +
        " appender QM.LOG ../stop 100 > ../appender.out & appender=$!; "
        "until [ -e ../stop.appender.ready ]; do kill -0 $appender || exit 3; sleep 0.01; done; "
        "for run in $(seq " +
        std::to_string(runs) + "); do " + run_support::kesta_command() +
        " > /dev/null 2>&1; done; touch ../stop; wait $appender";
    ASSERT_EQ(run_support::shell("timeout 240 bash -c " + quoted(script)), 0);

    std::istringstream said(run_support::file_text(beside / "appender.out"));
    std::set<int> dropped;
    int written = 0;
    int refused = 0;
    for (std::string word; said >> word;) {
        if (word == "dropped") {
            int number = 0;
            said >> number;
            dropped.insert(number);
        } else {
            written = std::stoi(word);
            said >> refused;
        }
    }
    ASSERT_GT(written, 100) << "the appender hardly wrote";
    ASSERT_EQ(static_cast<int>(dropped.size()), refused);
    // Once the appender has stopped, one more run takes what is left.
    EXPECT_EQ(directory.run().console, expected::successful_run);
    EXPECT_FALSE(directory.read(source_log).has_value());
    const std::vector<int> seen = line_counts(directory.read(backup_file).value_or(""), written);
    for (int line = 0; line < written; ++line) {
        const int expected_times = dropped.count(line) == 0 ? 1 : 0;
        ASSERT_EQ(seen[static_cast<std::size_t>(line)], expected_times) << "line " << line;
    }
    // Each run keeps the log from the appender only while it deletes it.
    EXPECT_LE(refused, runs) << refused << " of " << written << " lines refused in " << runs
                             << " runs";
    RecordProperty("refused_lines", refused);
    RecordProperty("written_lines", written);
}

// A program that reads the note file, a backup agent say, while a run on a
// file system without extended attributes deletes the log does not keep the
// note file from going with it: a note left behind would speak of a log that
// is gone.
TEST(note_file_read_elsewhere, goes_with_the_log) {
    SKIP_UNDER_WINE("the reader is a Linux process, which Wine's sharing rules do not see");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, "log\n");
    directory.write(backup_file, earlier_backup);
    // The reader opens the note file as soon as the run has made it, and
    // holds it until the run has ended.
    const std::string script =
        "cd " + quoted(directory.work().string()) +
        " || exit 2; { until exec 3<QM1_LOG.NTE; do sleep 0.001; done 2>/dev/null; "
        "touch ../reader.open; until [ -e ../run.done ]; do sleep 0.01; done; } & reader=$!; " +
        directory.with_every_process_examinable() + " " +
        directory.while_held("fsync", 2, "until [ -e ../reader.open ]; do sleep 0.01; done") + " " +
        run_support::kesta_command() + " > ../console.out 2>&1; touch ../run.done; wait $reader";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + quoted(script)), 0);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_TRUE(std::filesystem::exists(beside / "reader.open")) << "the reader never opened it";
    EXPECT_EQ(run_support::file_text(beside / "console.out"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + "log\r\n");
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A logger that writes faster than the backup's flushes, slowed here to
// 20 ms each, can never be caught up with: the run stops following it, keeps
// the log with its note, and ends; once the logger stops, the next run
// appends only what arrived since.
TEST(fast_logger, cannot_keep_a_run_from_ending) {
    SKIP_UNDER_WINE("the flushes are slowed by strace, which sees Wine's calls");
    scratch directory;
    directory.write(source_log, "");
    const std::string slowed =
        directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                         " -e trace=fsync -e inject=fsync:delay_enter=20000");
    const std::string script =
        "cd " + quoted(directory.work().string()) +
        " || exit 2; { exec 3>>QM.LOG; i=0; while [ ! -e ../stop ]; do "
        "for k in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&3; i=$((i+1)); done; "
        "sleep 0.001; done; echo $i > ../logger.count; } & logger=$!; sleep 0.2; "
        "timeout 60 " +
        slowed + " " + run_support::kesta_command() +
        " > ../console.out 2>&1; echo $? > ../run.status; touch ../stop; wait $logger";
    ASSERT_EQ(run_support::shell("timeout 120 bash -c " + quoted(script)), 0);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_TRUE(run_support::was_delayed(run_support::file_text(directory.trace_path())))
        << "the flushes were not slowed";
    EXPECT_EQ(run_support::file_text(beside / "run.status"), "0\n")
        << "the run did not end by itself (124: it ran for a minute)";
    EXPECT_NE(run_support::file_text(beside / "console.out").find("Could not remove QM.LOG"),
              std::string::npos);
    ASSERT_TRUE(directory.read(source_log).has_value()) << "the log went under its writer";

    const int count = std::stoi(run_support::file_text(beside / "logger.count"));
    const auto next = directory.run();
    EXPECT_EQ(next.console, expected::successful_run);
    const std::vector<int> seen = line_counts(directory.read(backup_file).value_or(""), count);
    for (int line = 0; line < count; ++line)
        ASSERT_EQ(seen[static_cast<std::size_t>(line)], 1) << "line " << line << " of " << count;
}

// A sweep of address space limits: under each, either the program cannot
// start at all and touches nothing, or it runs to its farewell and leaves
// the log in one place, whole: in the log or once at the end of the backup.
// Memory that runs out on the way is a failed write, never an abort that
// leaves a note or a piece of a copy behind.
TEST(memory_limits, never_end_a_run_that_touched_a_file) {
    SKIP_UNDER_WINE("Wine needs far more memory than kesta");
    if (run_support::shell("command -v prlimit > /dev/null") != 0)
        GTEST_SKIP() << "prlimit (util-linux) is missing";
    // A sanitized build reserves far more address space than the sweep
    // leaves, and cannot start under any of its limits.
    if (run_support::shell("prlimit --as=" + std::to_string(8000 * 1024) + " -- " +
                           run_support::kesta_command() + " --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this build of kesta cannot start in 8 MB of address space";
    const std::string log = numbered_log(20000);
    int completed = 0;
    int refused = 0;
    for (int kib = 5000; kib <= 8000; kib += 100) {
        SCOPED_TRACE("address space limit " + std::to_string(kib) + " KiB");
        scratch directory;
        directory.write(source_log, log);
        directory.write(backup_file, earlier_backup);
        const auto run =
            directory.run("prlimit --as=" + std::to_string(kib * 1024) + " --", "", "");
        const std::vector<std::string> names = directory.names();
        if (run.exit_status != 0) {
            // The dynamic loader or the C++ runtime could not start: nothing
            // of the run's happened.
            EXPECT_EQ(names, (std::vector<std::string>{source_log, backup_file}));
            EXPECT_EQ(directory.read(backup_file), earlier_backup);
            continue;
        }
        EXPECT_NE(run.console.find("Thanks for using KESTA V.100 log backup"), std::string::npos);
        EXPECT_EQ(std::count(names.begin(), names.end(), note_file), 0);
        const auto backup = directory.read(backup_file);
        if (directory.read(source_log)) {
            ++refused;
            EXPECT_EQ(directory.read(source_log), log);
            EXPECT_EQ(backup, earlier_backup);
            EXPECT_NE(run.errors.find("Error writing"), std::string::npos) << run.errors;
        } else {
            ++completed;
            EXPECT_EQ(backup, earlier_backup + model_copy(log));
        }
    }
    EXPECT_GT(completed, 0) << "no limit in the sweep let a run finish";
    EXPECT_GT(refused, 0) << "no limit in the sweep made memory run out during a run";
}

}  // namespace
