// A log its run may read but not delete: it is backed up and kept, keeps no
// note of its copy, and so is copied again whole by the next run.
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::frozen_clock;
using run_support::scratch;
using namespace run_support::file_names;

unsigned mode_of(const scratch& directory, const std::string& name) {
    return static_cast<unsigned>(std::filesystem::status(directory.path(name)).permissions());
}

// The copy and the report row are made, the log stays with its mode, and the
// next run appends the same text again.
TEST(read_only_log, is_backed_up_but_not_removed_and_again_next_run) {
    if (!run_support::clock_can_be_frozen()) GTEST_SKIP() << "the clock cannot be frozen here";
    scratch directory;
    directory.write(source_log, "stays\r\n", 0444);
    auto first = directory.run(frozen_clock("1994-03-01 09:05:03"));
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_EQ(first.console, expected::console(expected::backed_up + expected::not_removed));
    EXPECT_EQ(directory.read(source_log), "stays\r\n");
    EXPECT_EQ(mode_of(directory, source_log), 0444u);
    EXPECT_EQ(directory.read(report), expected::header() + expected::row("09:05:03", "03/01/94"));

    directory.run();
    EXPECT_EQ(directory.read(backup_file), "stays\r\nstays\r\n");
}

enum class note_disk { scratch_disk, ramfs };

std::ostream& operator<<(std::ostream& out, note_disk disk) {
    return out << (disk == note_disk::ramfs ? "ramfs" : "scratch disk");
}

class a_read_only_log : public testing::TestWithParam<note_disk> {};

// A read-only log keeps no note of its copy, so the next run copies it again whole.
TEST_P(a_read_only_log, keeps_no_note_and_is_copied_again_by_the_next_run) {
    scratch directory;
    if (GetParam() == note_disk::ramfs && !directory.mount_ramfs())
        GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    directory.write(source_log, "stays\r\n", 0444);
    const std::vector<std::string> left{source_log, backup_file, report};
    for (const std::string backup : {"stays\r\n", "stays\r\nstays\r\n"}) {
        const auto run = directory.run();
        EXPECT_EQ(run.console, expected::kept_console);
        EXPECT_EQ(directory.read(source_log), "stays\r\n");
        EXPECT_EQ(directory.read(backup_file), backup);
        EXPECT_EQ(directory.names(), left);
        char note[256];
        EXPECT_EQ(getxattr(directory.path(backup_file).c_str(), "user.kesta.unfinished", note,
                           sizeof note),
                  -1)
            << "the backup keeps a note";
    }
}

INSTANTIATE_TEST_SUITE_P(read_only_log, a_read_only_log,
                         testing::Values(note_disk::scratch_disk, note_disk::ramfs),
                         [](const testing::TestParamInfo<note_disk>& info) {
                             return info.param == note_disk::ramfs ? "on_a_ramfs"
                                                                   : "on_the_scratch_disk";
                         });

}  // namespace
