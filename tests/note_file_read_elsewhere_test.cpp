// A note file that another program reads goes with the log all the same.
#include <gtest/gtest.h>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// A program that reads the note file, a backup agent say, while a run on a
// file system without extended attributes deletes the log does not keep the
// note file from going with it: a note left behind would speak of a log that
// is gone.
TEST(note_file_read_elsewhere, goes_with_the_log) {
    SKIP_UNDER_WINE("the reader is a Linux process, which Wine's sharing rules do not see");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, "log\n");
    directory.write(backup_file, expected::earlier_backup);
    // The reader opens the note file as soon as the run has made it, and
    // holds it until the run has ended.
    const std::string script =
        "cd " + run_support::quoted(directory.work().string()) +
        " || exit 2; { until exec 3<QM1_LOG.NTE; do sleep 0.001; done 2>/dev/null; "
        "touch ../reader.open; until [ -e ../run.done ]; do sleep 0.01; done; } & reader=$!; " +
        directory.with_every_process_examinable() + " " +
        directory.while_held("fsync", 2, "until [ -e ../reader.open ]; do sleep 0.01; done") + " " +
        run_support::kesta_command() + " > ../console.out 2>&1; touch ../run.done; wait $reader";
    ASSERT_EQ(run_support::shell("timeout 60 bash -c " + run_support::quoted(script)), 0);
    const std::filesystem::path beside = directory.work().parent_path();
    ASSERT_TRUE(std::filesystem::exists(beside / "reader.open")) << "the reader never opened it";
    EXPECT_EQ(run_support::file_text(beside / "console.out"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + "log\r\n");
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

}  // namespace
