// A Windows program's lock on the whole backup does not hold a run up.
#include <gtest/gtest.h>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::beside_windows_helper;
using run_support::quoted;
using run_support::scratch;
using run_support::shell;

using namespace run_support::file_names;

// A Windows program's shared lock over the whole backup, as Boost's file_lock
// and Rust's File::lock_shared take it, covers the byte that runs once
// locked, and held a run for as long as it lasted. Now the run does not wait
// for it. Windows itself then keeps the run from writing the locked bytes
// (the run says "Error writing" and keeps the log); Wine lets the write
// through, so under Wine the run is done.
TEST(windows_programs_lock, on_the_whole_backup_does_not_hold_up_a_run) {
    if (run_support::windows_helper_command().empty())
        GTEST_SKIP() << run_support::windows_helper_skip();
    scratch directory;
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_EQ(shell("bash -c " + quoted(beside_windows_helper(
                                     directory, "whole_file_lock", backup_file,
                                     "timeout 100 " + run_support::kesta_command() +
                                         " > ../console.first; echo $? > ../status.first"))),
              0);
    EXPECT_EQ(run_support::file_text(beside / "status.first"), "0\n")
        << "124 is timeout's: the run waited for the lock";
    EXPECT_EQ(run_support::file_text(beside / "console.first"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(expected::two_line_log));
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
