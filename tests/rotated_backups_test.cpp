// A backup renamed or replaced while a run copies into it: the copy counts
// while the file it went into has a name, so that a rotation neither keeps
// the log to be copied again nor loses it, and a backup that an editor
// replaced keeps the log for the next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_log;

using namespace run_support::file_names;

// How many times each numbered line stands in every QM1_LOG.001* file.
std::vector<int> line_counts_across_backups(const run_support::scratch& directory, int count) {
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (const std::string& name : directory.names()) {
        if (!name.starts_with(backup_file)) continue;
        for (const int number : run_support::numbered_lines(directory.read(name).value_or("")))
            if (number >= 0 && number < count) ++seen[static_cast<std::size_t>(number)];
    }
    return seen;
}

struct rotation_case {
    const char* what;
    // Which flush of the backup the change is made in: the first, of the
    // note, comes before the copy is written; the second is the copy's own.
    int flush;
    std::string change;  // shell text, run in the work directory
    // The console of the run it was made in, and what the backup holds
    // after the next run.
    std::string console;
    std::string (*backup)(const std::string& copy);
};

using table_cases::operator<<;

class rotated_backups : public testing::TestWithParam<rotation_case> {};

// The run is held in a flush of the backup while the change is made; then
// one more run. Every line of the log is once across the backup and its
// rotated copies, and the log is gone.
TEST_P(rotated_backups, hold_every_line_once) {
    if (run_support::under_wine())
        GTEST_SKIP() << "the run is held in its flush by strace, which sees Wine's calls";
    const rotation_case& each = GetParam();
    run_support::scratch directory;
    const int count = 30000;
    const std::string log = numbered_log(count);
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const auto first = directory.run(directory.while_held("fsync", each.flush, each.change));
    ASSERT_NE(first.trace.find("(DELAYED)"), std::string::npos) << first.trace;
    EXPECT_EQ(first.console, each.console);

    const auto next = directory.run();
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_FALSE(directory.read(source_log).has_value()) << "the log stays";
    const std::vector<int> seen = line_counts_across_backups(directory, count);
    int lost = 0;
    int twice = 0;
    for (const int times : seen) {
        if (times == 0) ++lost;
        if (times > 1) ++twice;
    }
    EXPECT_EQ(lost, 0) << "lines lost of " << count;
    EXPECT_EQ(twice, 0) << "lines twice of " << count;
    EXPECT_TRUE(directory.read(backup_file).value_or("") == each.backup(model_copy(log)))
        << each.what;
}

INSTANTIATE_TEST_SUITE_P(
    changes, rotated_backups,
    testing::Values(
        // As logrotate's create does: the copy lives on under the new name,
        // and the empty backup made in its place goes with the next run,
        // which finds no log.
        rotation_case{"renamed_away_and_made_anew", 2,
                      "mv " + backup_file + " " + backup_file + ".1 && : > " + backup_file,
                      expected::successful_run, [](const std::string&) { return std::string(); }},
        rotation_case{"renamed_away", 2, "mv " + backup_file + " " + backup_file + ".1",
                      expected::successful_run, [](const std::string&) { return std::string(); }},
        // sed -i writes a new file and renames it over the backup, before
        // the copy is written here: the copy's file has no name left, so
        // the log stays, and the next run copies it into sed's file.
        rotation_case{"replaced_by_sed", 1, "sed -i 's/^earlier/EARLIER/' " + backup_file,
                      expected::console(expected::backed_up + expected::not_removed),
                      [](const std::string& copy) { return "EARLIER\r\n" + copy; }}),
    named_by_what());

}  // namespace
