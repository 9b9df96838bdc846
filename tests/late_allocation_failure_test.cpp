// Memory that runs out once the copy has begun to reach the backup: the run
// cuts the backup back to its earlier length, keeps the log and says the
// write failed, so that the next run's copy follows the earlier backup
// directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// A library preloaded into kesta fails the first allocation after the
// first write to the backup (tests/allocation_failure.cpp).
TEST(late_allocation_failure, gives_the_earlier_backup_back) {
#if defined(KESTA_ALLOCATION_FAILURE)
    SKIP_UNDER_WINE("kesta.exe's allocations are not Linux's");
    scratch directory;
    const std::string log = "first line\r\nsecond line\r\n";
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const auto run = directory.run("LD_PRELOAD=" + run_support::quoted(KESTA_ALLOCATION_FAILURE));
    if (run.errors.find("allocation failure armed") == std::string::npos)
        GTEST_SKIP() << "the preloaded library does not see this build's writes (a sanitized "
                        "build brings its own allocator and interceptors)\n"
                     << run.errors;
    ASSERT_NE(run.errors.find("allocation failure injected"), std::string::npos)
        << "nothing was allocated after the first write to the backup\n"
        << run.errors;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.console, expected::console(expected::error_writing));
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup)
        << "the backup was not cut back";
    EXPECT_EQ(directory.read(source_log), log);

    const auto next = directory.run();
    EXPECT_EQ(next.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + log);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
#else
    GTEST_SKIP() << "this build makes no allocation failure library (a cross build, or a "
                    "sanitized one, whose allocator no preloaded library replaces)";
#endif
}

}  // namespace
