// Text that a late opener writes into the log as it is deleted is taken in,
// however long the run followed arrivals before: once the log has no name,
// no later run can reach that text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// The run is held at its rename of the log for 2.5 s, longer than it follows arrivals,
// with its lease on the log; a second into the hold a logger's append opens
// the log, waits on the lease and writes once the run lets the log go.
TEST(late_text, written_after_a_long_hold_reaches_the_backup) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    if (!run_support::leases_work_in(directory))
        GTEST_SKIP() << "this file system grants no write lease, so no open waits on one";
    const std::string log = "first line\r\n";
    const std::string late = "late line\r\n";
    directory.write(source_log, log);
    const std::string hold =
        directory.traced("-P " + run_support::quoted(directory.path(source_log).string()) + " -P " +
                         source_log +
                         " -e trace=renameat2 -e inject=renameat2:delay_enter=2500000:when=1") +
        " bash -c " +
        run_support::quoted("(sleep 1; printf 'late line\\r\\n' >> " + source_log +
                            "; touch ../written) & exec \"$@\"") +
        " kesta";
    const auto run = directory.run(hold);
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    ASSERT_TRUE(std::filesystem::exists(directory.work().parent_path() / "written"))
        << "the late append did not end";
    EXPECT_EQ(run.console, expected::console(expected::backed_up + expected::deleted));
    EXPECT_FALSE(std::filesystem::exists(directory.path(source_log)));
    EXPECT_EQ(directory.read(backup_file), log + late)
        << "the text written into the deleted log was not taken in";
}

}  // namespace
