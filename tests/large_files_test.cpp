// Logs and backups past 4 GiB: the backup is cut back and appended to at
// its exact length, and the log is copied whole.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <fstream>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;

using namespace run_support::file_names;

std::string tail_of(const std::filesystem::path& file, std::size_t length) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(-static_cast<std::streamoff>(length), std::ios::end);
    std::string tail(length, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(length));
    return tail;
}

void make_sparse(const std::filesystem::path& file, std::uint64_t hole, const std::string& text) {
    std::filesystem::resize_file(file, hole);
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

constexpr std::uint64_t beyond_4_gib = (std::uint64_t{1} << 32) + 12345;

// A backup past 4 GiB is cut back to its exact length and appended to at
// its exact end.
TEST(large_files, a_backup_beyond_4_gib_is_cut_back_and_appended_exactly) {
    SKIP_UNDER_WINE(
        "under Wine strace injects into Wine's system calls, not kesta's: Wine "
        "writes files with pwrite64");
    run_support::scratch directory;
    directory.write(backup_file, "");
    make_sparse(directory.path(backup_file), beyond_4_gib, "end of earlier\r\n");
    const std::uint64_t earlier = beyond_4_gib + 16;
    directory.write(source_log, "new text\n");

    const auto failed =
        directory.run(directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                                       " -e trace=write -e inject=write:error=ENOSPC:when=1"));
    ASSERT_TRUE(run_support::was_injected(failed.trace));
    EXPECT_EQ(failed.console, expected::console(expected::error_writing));
    EXPECT_EQ(std::filesystem::file_size(directory.path(backup_file)), earlier);

    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(std::filesystem::file_size(directory.path(backup_file)), earlier + 10);
    EXPECT_EQ(tail_of(directory.path(backup_file), 26), "end of earlier\r\nnew text\r\n");
}

// A log past 4 GiB (NULs, then text) is copied whole; it needs 4 GiB of
// real disk space for the backup.
TEST(large_files, a_log_beyond_4_gib_is_copied_whole) {
    run_support::scratch directory;
    struct statvfs disk {};
    ASSERT_EQ(statvfs(directory.work().c_str(), &disk), 0);
    if (disk.f_bavail * disk.f_frsize < 3 * beyond_4_gib)
        GTEST_SKIP() << "needs about 13 GiB of free disk space";
    directory.write(source_log, "");
    make_sparse(directory.path(source_log), beyond_4_gib, "last line\n");
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(std::filesystem::file_size(directory.path(backup_file)), beyond_4_gib + 11);
    EXPECT_EQ(tail_of(directory.path(backup_file), 13), std::string(2, '\0') + "last line\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
