// Where no lease guards the log, only a look at every process's open files
// can show that no other program holds it; where /proc itself cannot even be
// opened, nothing can be shown, and the log stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// kesta runs as nobody on a ramfs, which grants no lease here, in a mount
// namespace of its own where a tmpfs that only root may read lies over
// /proc: the open of /proc fails, before anything of it can be examined.
TEST(unopenable_proc, keeps_a_log_no_lease_guards) {
    const std::string why_not = run_support::why_not_as_nobody();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    if (run_support::shell("command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare (util-linux)";
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    if (run_support::leases_work_in(directory))
        GTEST_SKIP() << "this kernel grants leases on a ramfs, so no look is needed there";
    const std::string log = "line 0\r\n";
    directory.write(source_log, log);
    ASSERT_TRUE(run_support::give_to_nobody(directory, {".", source_log}));
    const std::string unopenable =
        "unshare --mount --propagation private sh -c " +
        run_support::quoted("mount -t tmpfs -o mode=0700 tmpfs /proc && exec " +
                            run_support::as_nobody() + " \"$@\"") +
        " sh";
    const std::string probe = run_support::output_of(
        unopenable + " sh -c " +
        run_support::quoted("ls /proc >/dev/null 2>&1 && echo opened || echo refused"));
    ASSERT_EQ(probe, "refused\n") << "nobody could open the /proc laid over";
    if (run_support::shell(unopenable + " " + run_support::kesta_command() +
                           " --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this build of kesta cannot start without /proc";

    const auto run = directory.run(unopenable);
    ASSERT_EQ(run.exit_status, 0) << run.errors;
    EXPECT_EQ(run.console, expected::console(expected::backed_up + expected::not_removed));
    EXPECT_EQ(directory.read(source_log), log) << "the log went though no look could be made";
    EXPECT_EQ(directory.read(backup_file), log);
}

}  // namespace
