// A btrfs subvolume rolled back to a snapshot taken during a run, as
// snapper or timeshift do: the snapshot's files are on another subvolume,
// with another f_fsid, but the note still names the log, by the whole file
// system's UUID, and the next run leaves exactly one copy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_log;
using run_support::quoted;
using run_support::scratch;
using run_support::shell;

using namespace run_support::file_names;

struct rollback_case {
    const char* what;
    // The flush of the backup during which the snapshot is taken: the
    // second is the copy's, with the note of the copy under way on disk;
    // the third is the note's of the whole copy.
    int flush;
};

using table_cases::operator<<;

class snapshot_rollbacks : public testing::TestWithParam<rollback_case> {};

// The work directory is the subvolume live of a btrfs loop image; a run is
// held in a flush while a snapshot of live is taken, and finishes. Then live
// is rolled back to the snapshot (the snapshot mounted in its place) and one
// more run: the earlier text and one copy of the log, with the note as an
// extended attribute of the backup.
TEST_P(snapshot_rollbacks, leave_one_copy) {
    if (run_support::under_wine()) GTEST_SKIP() << "Wine's volumes keep no note";
    if (geteuid() != 0 || shell("command -v losetup mkfs.btrfs btrfs strace >/dev/null") != 0)
        GTEST_SKIP() << "needs root, losetup, strace, mkfs.btrfs and btrfs (btrfs-progs)";
    if (shell("grep -qw btrfs /proc/filesystems") != 0) GTEST_SKIP() << "this kernel has no btrfs";
    if (!run_support::in_a_mount_namespace_of_its_own())
        GTEST_SKIP() << "cannot make a mount namespace here";
    const rollback_case& each = GetParam();
    scratch directory;
    run_support::undo_list undo;
    const std::filesystem::path beside = directory.work().parent_path();
    const std::string image = quoted((beside / "volume.img").string());
    const std::string top = quoted((beside / "top").string());
    const std::string work = quoted(directory.work().string());
    ASSERT_EQ(shell("truncate -s 256M " + image + " && mkfs.btrfs -q -f " + image +
                    " >/dev/null 2>&1 && mkdir " + top),
              0);
    const std::string device = run_support::attach_loop_device(image);
    if (device.empty()) GTEST_SKIP() << "no loop device can be attached here";
    undo.add("losetup -d " + device);
    if (shell("mount -t btrfs " + device + " " + top + " 2>/dev/null") != 0)
        GTEST_SKIP() << "the btrfs image cannot be mounted here";
    undo.add("umount " + top);
    ASSERT_EQ(shell("btrfs -q subvolume create " + top +
                    "/live >/dev/null && mount -o subvol=live " + device + " " + work),
              0);
    undo.add("umount " + work);

    const std::string log = numbered_log(60000);
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const auto first = directory.run(directory.while_held(
        "fsync", each.flush, "btrfs -q subvolume snapshot ../top/live ../top/snap"));
    ASSERT_NE(first.trace.find("(DELAYED)"), std::string::npos) << first.trace;
    ASSERT_EQ(first.console, expected::successful_run);
    ASSERT_EQ(shell("test -d " + top + "/snap"), 0) << "no snapshot was taken";

    ASSERT_EQ(shell("umount " + work + " && mount -o subvol=snap " + device + " " + work), 0);
    ASSERT_EQ(directory.read(source_log), log) << "the snapshot holds no log";
    ASSERT_GT(directory.read(backup_file).value_or("").size(), expected::earlier_backup.size())
        << "the snapshot holds none of the copy";

    const auto next = directory.run();
    EXPECT_EQ(next.console, expected::successful_run);
    EXPECT_FALSE(directory.read(source_log).has_value());
    const auto backup = directory.read(backup_file).value_or("");
    EXPECT_TRUE(backup == expected::earlier_backup + model_copy(log))
        << each.what << ": a backup of " << backup.size() << " bytes, not "
        << (expected::earlier_backup + model_copy(log)).size();
}

INSTANTIATE_TEST_SUITE_P(moments, snapshot_rollbacks,
                         testing::Values(rollback_case{"taken_during_the_copy", 2},
                                         rollback_case{"taken_once_the_copy_was_noted_whole", 3}),
                         named_by_what());

}  // namespace
