// A lock that a caller holds around a run, as cron users do with flock(1),
// does not hold the run up.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// A guard that a caller puts around a run, as flock(1) does for cron jobs,
// locks the directory or one of the three files; the run must not wait for
// it, since the guard's holder is waiting for the run. A guard on the log
// holds the log open, so the log stays, as with any program that has it open.
class caller_locks : public testing::TestWithParam<std::string> {};

TEST_P(caller_locks, do_not_hold_up_a_run) {
    const std::string& locked = GetParam();
    scratch directory;
    directory.write(source_log, "log\r\n");
    if (locked == backup_file) directory.write(backup_file, "earlier\r\n");
    // Wine's sharing rules do not see a Linux process that holds the log.
    const bool log_held = locked == source_log && !run_support::under_wine();
    const auto run = directory.run("timeout 60 flock " + quoted(locked));
    EXPECT_EQ(run.exit_status, 0) << "under flock " << locked << ": 124 means it hung";
    EXPECT_EQ(run.console, log_held ? expected::console(expected::backed_up + expected::not_removed)
                                    : expected::successful_run)
        << "under flock " << locked;
    EXPECT_EQ(directory.read(source_log),
              log_held ? std::optional<std::string>("log\r\n") : std::nullopt)
        << "under flock " << locked;
    EXPECT_EQ(directory.read(backup_file),
              std::string(locked == backup_file ? "earlier\r\n" : "") + "log\r\n")
        << "under flock " << locked;
}

INSTANTIATE_TEST_SUITE_P(locked, caller_locks,
                         testing::Values(std::string("."), report, backup_file, source_log),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "." ? std::string("the_directory")
                                                      : case_name(info.param);
                         });

}  // namespace
