// A log held by processes the run cannot see, where no lease guards it:
// the run keeps the log.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

const std::string kept_notice =
    "kesta: Could not remove QM.LOG" + expected::system_line_end(run_support::under_wine());

struct unseen_case {
    const char* name;
    // Shell text before kesta that hides processes from it, each ending in
    // "env", which runs whatever follows: the one part outside and the
    // other inside the stand-ins for tables that root cannot examine, so
    // that only what the case hides keeps the run from seeing everything.
    std::string outside;
    std::string inside;
};

std::ostream& operator<<(std::ostream& out, const unseen_case& each) { return out << each.name; }

class unseen_processes : public ::testing::TestWithParam<unseen_case> {};

// Where the run cannot see every process of the system, it cannot show the
// log free: it keeps the log and its complete note, and says so; the next
// run, which sees them all, appends nothing twice and deletes the log.
TEST_P(unseen_processes, keep_a_log_no_lease_guards) {
    SKIP_UNDER_WINE("kesta.exe deletes through a handle that shares nothing, without a lease");
    if (run_support::shell("command -v unshare >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare (util-linux)";
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write("probe", "");
    const int probe = open(directory.path("probe").c_str(), O_RDONLY);
    ASSERT_NE(probe, -1);
    const bool leased = fcntl(probe, F_SETLEASE, F_WRLCK) == 0;
    if (leased) (void)fcntl(probe, F_SETLEASE, F_UNLCK);
    close(probe);
    std::filesystem::remove(directory.path("probe"));
    if (leased) GTEST_SKIP() << "this kernel grants leases on a ramfs, so no look is needed there";
    directory.write(source_log, "line 0\n");
    const std::string examinable = directory.with_every_process_examinable();
    // A sanitized build cannot start without /proc, where its runtime reads
    // its own memory map.
    if (run_support::shell(GetParam().outside + " " + examinable + " " + GetParam().inside + " " +
                           run_support::kesta_command() + " --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this build of kesta cannot start where the processes are hidden";
    const auto hidden =
        directory.run(GetParam().outside + " " + examinable + " " + GetParam().inside);
    ASSERT_EQ(hidden.exit_status, 0) << hidden.errors;
    EXPECT_EQ(hidden.console, expected::kept_console);
    EXPECT_EQ(hidden.errors, kept_notice);
    EXPECT_EQ(directory.read(source_log), "line 0\n");
    EXPECT_EQ(directory.read(backup_file), "line 0\r\n");
    const auto note = directory.read(note_file);
    ASSERT_TRUE(note) << "the note file is gone while the log stays";
    EXPECT_EQ(note->rfind("kesta-note 2 complete ", 0), 0u) << *note;

    const auto seen = directory.run(examinable);
    EXPECT_EQ(seen.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "line 0\r\n");
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

std::string unseen_name(const ::testing::TestParamInfo<unseen_case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    where_a_run_cannot_see, unseen_processes,
    ::testing::Values(
        unseen_case{"in_a_pid_namespace_of_its_own", "unshare --pid --fork --mount-proc env", ""},
        unseen_case{"under_proc_with_hidepid",
                    "unshare --mount --propagation private sh -c 'mount -t proc -o "
                    "hidepid=invisible proc /proc && exec env \"$@\"' sh",
                    ""},
        unseen_case{"without_proc", "",
                    "unshare --mount --propagation private sh -c 'umount -l /proc && exec env "
                    "\"$@\"' sh"}),
    unseen_name);

}  // namespace
