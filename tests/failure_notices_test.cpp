// The notice a failed run leaves after the farewell, on standard error
// only, naming what failed.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

struct notice_case {
    const char* what;
    std::function<void(const scratch&)> prepare;
    bool injected_read_error;   // the first read of the log fails
    const std::string& middle;  // what the console says between the erasures
    std::string notice;         // the line on standard error, if any
};

using table_cases::operator<<;

class failure_notices : public testing::TestWithParam<notice_case> {};

// A run that left its job undone says so once more on standard error, after
// the farewell that erased its message; any other run writes nothing there.
// Standard output is what it always was.
TEST_P(failure_notices, follow_the_farewell_on_standard_error_only_for_failures) {
    const notice_case& each = GetParam();
    if (each.injected_read_error && run_support::under_wine())
        GTEST_SKIP() << "under Wine strace meets Wine's system calls, not kesta's";
    scratch directory;
    each.prepare(directory);
    const std::string both = (directory.work().parent_path() / "both.out").string();
    const std::string prefix =
        each.injected_read_error
            ? directory.traced("-P " + run_support::quoted(directory.path(source_log).string()) +
                               " -e trace=pread64 -e inject=pread64:error=EIO:when=1")
            : "";
    const auto run = directory.run(prefix, "> " + run_support::quoted(both) + " 2>&1");
    if (each.injected_read_error) {
        ASSERT_TRUE(run_support::was_injected(run.trace));
    }
    EXPECT_EQ(run.exit_status, 0) << each.what;
    EXPECT_EQ(run_support::file_text(both), expected::console(each.middle) + each.notice)
        << each.what;
}

std::vector<notice_case> notice_cases() {
    const auto with_log = [](mode_t log_mode) {
        return [log_mode](const scratch& directory) {
            directory.write(source_log, "log\r\n", log_mode);
        };
    };
    static const std::string not_removed = expected::backed_up + expected::not_removed;
    static const std::string successful = expected::backed_up + expected::deleted;
    const std::string end = expected::system_line_end(run_support::under_wine());
    return {
        {"backed up and deleted", with_log(0644), false, successful, ""},
        {"no log", [](const scratch&) {}, false, expected::not_available, ""},
        {"a read-only report",
         [](const scratch& directory) {
             directory.write(source_log, "log\r\n");
             directory.write(report, "old\r\n", 0444);
         },
         false, successful, ""},
        {"a read-only backup",
         [](const scratch& directory) {
             directory.write(source_log, "log\r\n");
             directory.write(backup_file, "earlier\r\n", 0444);
         },
         false, expected::error_opening, "kesta: *** Error opening  QM1_LOG.001 ***" + end},
        {"a read-only log", with_log(0444), false, not_removed,
         "kesta: Could not remove QM.LOG" + end},
        {"a failed read", with_log(0644), true, expected::error_reading,
         "kesta: *** Error reading  QM.LOG *** QM.LOG has been kept" + end},
    };
}

INSTANTIATE_TEST_SUITE_P(runs, failure_notices, testing::ValuesIn(notice_cases()), named_by_what());

// A full disk, as a run on its own: its notice names the backup.
TEST(failure_notices, a_failed_write_names_the_backup) {
    scratch directory;
    if (!directory.mount_small_disk("256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    directory.write(source_log, std::string(std::size_t{200} * 1024, 'L'));
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(run.errors, "kesta: *** Error writing  QM1_LOG.001 *** QM.LOG has been kept" +
                              expected::system_line_end(run_support::under_wine()));
}

}  // namespace
