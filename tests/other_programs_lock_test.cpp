// Another program's lock on the whole log, backup or report does not hold
// a run up.
#include <gtest/gtest.h>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// Another program's lock on the whole of one of the run's files, shared or
// exclusive, as lockf(3), Python's fcntl.lockf and Boost's file_lock take
// it, does not hold the run up: the run goes ahead as if it were not there.
// The lock is taken through fcntl by a small Python program, which stays
// until the run has ended.
struct foreign_lock_case {
    std::string file;
    std::string kind;
};

std::ostream& operator<<(std::ostream& out, const foreign_lock_case& each) {
    return out << each.kind << " lock on " << each.file;
}

class other_programs_lock : public testing::TestWithParam<foreign_lock_case> {};

TEST_P(other_programs_lock, on_the_whole_file_does_not_hold_up_a_run) {
    SKIP_UNDER_WINE("a Linux process's fcntl lock is not a Windows lock");
    if (run_support::shell("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "needs python3";
    const foreign_lock_case& each = GetParam();
    scratch directory;
    directory.write(source_log, expected::two_line_log);
    directory.write(backup_file, expected::earlier_backup);
    directory.write(report, "");
    const std::string locker =
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_" +
        std::string(each.kind == "shared" ? "SH" : "EX") +
        ")\n"
        "open(sys.argv[2], 'w').close()\n"
        "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n";
    // Another process that tries for an exclusive lock is refused: the lock
    // is there.
    const std::string lock_is_held =
        "import fcntl, sys\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "try:\n"
        "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
        "except OSError:\n"
        "    sys.exit(0)\n"
        "sys.exit(1)\n";
    const std::filesystem::path beside = directory.work().parent_path();
    const std::string script =
        "cd " + quoted(directory.work().string()) + " || exit 2; python3 -c " + quoted(locker) +
        " " + quoted(each.file) +
        " ../locked ../stop & locker=$!; until [ -e ../locked ]; do kill "
        "-0 $locker || exit 3; sleep 0.01; done; python3 -c " +
        quoted(lock_is_held) + " " + quoted(each.file) + " || exit 5; timeout 100 " +
        run_support::kesta_command() +
        " > ../console; status=$?; touch ../stop; wait $locker || exit 4; exit $status";
    // 124 is timeout's: the run waited for the lock; 5: no lock was held.
    ASSERT_EQ(run_support::shell("bash -c " + quoted(script)), 0);
    EXPECT_EQ(run_support::file_text(beside / "console"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(expected::two_line_log));
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(kinds, other_programs_lock,
                         testing::Values(foreign_lock_case{backup_file, "shared"},
                                         foreign_lock_case{backup_file, "exclusive"},
                                         foreign_lock_case{report, "shared"},
                                         foreign_lock_case{report, "exclusive"}),
                         [](const testing::TestParamInfo<foreign_lock_case>& info) {
                             return info.param.kind + "_on_" + case_name(info.param.file);
                         });

}  // namespace
