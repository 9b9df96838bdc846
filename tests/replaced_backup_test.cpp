// The log goes only while the backup that stays is the one the copy went
// into: a backup replaced during the run keeps the log for the next run.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::line_counts;
using run_support::numbered_log;
using run_support::scratch;

using namespace run_support::file_names;

struct replaced_backup_case {
    const char* what;
    std::string replace;  // shell text, run in the work directory during the flush
};

using table_cases::operator<<;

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
    directory.write(backup_file, expected::earlier_backup);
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

}  // namespace
