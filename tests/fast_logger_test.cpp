// A logger faster than the disk cannot keep a run from ending.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::line_counts;
using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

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

}  // namespace
