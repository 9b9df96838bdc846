// What a run promises when the disk fails at any step of its work: the log
// and the earlier backup stay as they were.
#include <gtest/gtest.h>

#include <regex>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::calls_of;
using run_support::multi_buffer_log;
using run_support::quoted;

using namespace run_support::file_names;

// How often call occurs in one traced run before the last call named last.
int calls_before_last(const std::string& trace, const std::string& call, const std::string& last) {
    const std::regex pattern(R"(^\d+\s+([a-z0-9_]+)\()");
    std::vector<std::string> names;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, pattern)) names.push_back(match[1]);
    }
    const auto end = std::find(names.rbegin(), names.rend(), last).base();
    if (end == names.begin()) return 0;
    return static_cast<int>(std::count(names.begin(), end, call));
}

struct step {
    std::string file;
    std::string call;
    std::string error;
    const std::string& message;
    // Where given, only the calls before the backup's last call of this
    // name are failed: the log's last reads check it once the copy is
    // noted whole, and a failed check keeps the log without undoing the
    // copy.
    std::string counted_until;
};

std::ostream& operator<<(std::ostream& out, const step& the_step) {
    return out << the_step.call << " of " << the_step.file;
}

class failing_steps : public testing::TestWithParam<step> {};

// A failure of each single read of the log and each write, flush and close
// of the backup, one after the other, as a clean run makes them.
TEST_P(failing_steps, each_keeps_the_log_and_the_earlier_backup) {
    SKIP_UNDER_WINE(
        "under Wine strace meets Wine's system calls, not kesta's: Wine writes "
        "files with pwrite64, and a failed close of its own descriptor does not"
        " reach kesta");
    const step& each = GetParam();
    const std::string log = multi_buffer_log();
    run_support::scratch reference;
    reference.write(source_log, log);
    reference.write(backup_file, expected::earlier_backup);
    const bool bounded = !each.counted_until.empty();
    const std::string watched =
        "-P " + quoted(reference.path(each.file).string()) +
        (bounded ? " -P " + quoted(reference.path(backup_file).string()) : "");
    const auto clean = reference.run(reference.traced(watched + " -e trace=" + each.call +
                                                      (bounded ? "," + each.counted_until : "")));
    const int count = bounded ? calls_before_last(clean.trace, each.call, each.counted_until)
                              : calls_of(clean.trace)[each.call];
    ASSERT_GT(count, 0) << each.call << " of " << each.file << "\n" << clean.trace;

    for (int occurrence = 1; occurrence <= count; ++occurrence) {
        const std::string point =
            each.call + " #" + std::to_string(occurrence) + " of " + each.file;
        SCOPED_TRACE(point);
        run_support::scratch directory;
        directory.write(source_log, log);
        directory.write(backup_file, expected::earlier_backup);
        const auto run = directory.run(
            directory.traced("-P " + quoted(directory.path(each.file).string()) +
                             " -e trace=" + each.call + " -e inject=" + each.call +
                             ":error=" + each.error + ":when=" + std::to_string(occurrence)));
        ASSERT_TRUE(run_support::was_injected(run.trace)) << point << ": nothing was injected\n";
        EXPECT_EQ(run.exit_status, 0) << point;
        EXPECT_EQ(run.console, expected::console(each.message)) << point;
        // Compared whole, not shown: the log is several buffers long.
        EXPECT_TRUE(directory.read(source_log) == log) << point << ": the log changed";
        EXPECT_EQ(directory.read(backup_file), expected::earlier_backup) << point;
        EXPECT_EQ(directory.read(report), expected::header()) << point;
    }
}

INSTANTIATE_TEST_SUITE_P(
    steps, failing_steps,
    testing::Values(step{source_log, "pread64", "EIO", expected::error_reading, "fsync"},
                    step{backup_file, "write", "ENOSPC", expected::error_writing, ""},
                    step{backup_file, "fsync", "EIO", expected::error_writing, ""}),
    [](const testing::TestParamInfo<step>& info) {
        return case_name(info.param.call + " of " + info.param.file);
    });

}  // namespace
