// How a run judges the note of a killed run on the disks a log lives on,
// where the disk's device number may change after a restart. In each case
// the backup ends up with exactly one copy of the log.
#include <gtest/gtest.h>

#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cstring>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::multi_buffer_log;

using namespace run_support::file_names;

// Where a run is killed, and how the disk comes back for the next run.
enum class kill_point { mid_copy, before_the_deletion };
enum class comeback { renumbered, with_an_earlier_versions_note };

struct disk_case {
    std::string what;
    std::string file_system;  // ext4, xfs or btrfs
    kill_point killed;
    comeback after;
};

using table_cases::operator<<;

std::vector<disk_case> disk_cases() {
    std::vector<disk_case> cases;
    for (const char* file_system : {"ext4", "xfs", "btrfs"})
        for (const kill_point killed : {kill_point::mid_copy, kill_point::before_the_deletion})
            for (const comeback after :
                 {comeback::renumbered, comeback::with_an_earlier_versions_note}) {
                std::string what =
                    std::string(file_system) + ", killed " +
                    (killed == kill_point::mid_copy ? "mid-copy" : "before the deletion") +
                    (after == comeback::renumbered ? ", then renumbered"
                                                   : ", with the note an earlier version wrote");
                cases.push_back({what, file_system, killed, after});
            }
    return cases;
}

dev_t device_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return status.st_dev;
}

// The note as earlier versions wrote it: the same, with the file system's
// ID f_fsid as the volume.
void rewrite_as_an_earlier_version(const run_support::scratch& directory) {
    const std::string backup = directory.path(backup_file).string();
    std::array<char, 512> text{};
    const ssize_t length =
        getxattr(backup.c_str(), "user.kesta.unfinished", text.data(), text.size());
    ASSERT_GT(length, 0) << "the killed run left no note";
    std::istringstream words(std::string(text.data(), static_cast<std::size_t>(length)));
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    ASSERT_EQ(fields.size(), 12u);
    struct statfs file_system {};
    ASSERT_EQ(statfs(backup.c_str(), &file_system), 0);
    std::uint64_t volume = 0;
    std::memcpy(&volume, &file_system.f_fsid, sizeof file_system.f_fsid);
    fields[5] = std::to_string(volume);
    std::string note;
    for (const std::string& field : fields) note += (note.empty() ? "" : " ") + field;
    note += "\n";
    ASSERT_EQ(setxattr(backup.c_str(), "user.kesta.unfinished", note.data(), note.size(), 0), 0);
}

class disks : public testing::TestWithParam<disk_case> {};

// A run on a loop-mounted disk is killed mid-copy or as it deletes the log.
// The disk then comes back under another device number, as after a restart
// that renumbers loop, device-mapper or USB disks, or stays where it was
// with the note in the form earlier versions wrote it. The next run knows
// the note's log: it cuts the killed run's piece, or does not copy again,
// and leaves exactly one copy.
TEST_P(disks, keep_the_note_of_a_killed_run) {
    const disk_case& each = GetParam();
    SKIP_UNDER_WINE("Wine's volumes keep no note");
    if (run_support::shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "needs strace";
    run_support::scratch directory;
    run_support::undo_list undo;
    const auto mounted = run_support::mount_image(directory, each.file_system, "320M", undo);
    ASSERT_EQ(mounted.failure, "");
    if (!mounted.skip.empty()) GTEST_SKIP() << mounted.skip;
    const std::string& image = mounted.image;
    const std::string& first = mounted.device;
    const std::string work = run_support::quoted(directory.work().string());

    const std::string log = multi_buffer_log();
    const std::string copy = model_copy(log);
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const std::string kill = each.killed == kill_point::mid_copy
                                 ? "-P " +
                                       run_support::quoted(directory.path(backup_file).string()) +
                                       " -e trace=write -e inject=write:signal=KILL:when=2"
                                 : "-e trace=renameat2 -e inject=renameat2:signal=KILL:when=1";
    const auto killed = directory.run(directory.traced(kill));
    ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
    ASSERT_TRUE(directory.read(source_log) == log);
    const auto piece = directory.read(backup_file).value_or("");
    if (each.killed == kill_point::mid_copy) {
        ASSERT_TRUE(piece.size() > expected::earlier_backup.size() &&
                    piece.size() < expected::earlier_backup.size() + copy.size())
            << "the kill fell outside the copy: " << piece.size() << " bytes";
    } else {
        ASSERT_TRUE(piece == expected::earlier_backup + copy);
    }

    if (each.after == comeback::renumbered) {
        const dev_t before = device_of(directory.path(source_log));
        ASSERT_EQ(run_support::shell("umount " + work), 0);
        // The first device stays attached while the second is chosen, so
        // the second gets another number.
        const std::string second = run_support::attach_loop_device(image);
        ASSERT_FALSE(second.empty());
        undo.add("losetup -d " + second);
        ASSERT_NE(second, first);
        ASSERT_EQ(run_support::shell("mount " + second + " " + work), 0);
        // btrfs gives its files a device number of their own, not the disk's.
        if (each.file_system != "btrfs") {
            ASSERT_NE(device_of(directory.path(source_log)), before)
                << "the disk came back under its number";
        }
    } else {
        rewrite_as_an_earlier_version(directory);
    }

    const auto recovery = directory.run();
    EXPECT_EQ(recovery.console, expected::successful_run);
    const auto backup = directory.read(backup_file).value_or("");
    EXPECT_TRUE(backup == expected::earlier_backup + copy)
        << "not exactly one copy: " << backup.size() << " bytes for "
        << expected::earlier_backup.size() + copy.size();
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(file_systems, disks, testing::ValuesIn(disk_cases()), named_by_what());

}  // namespace
