// What is flushed before the log is deleted, shown by the order of calls in
// a traced run: the directory (by sync() where it cannot be opened) and,
// where the note is a file of its own, the backup itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using namespace run_support::file_names;

// A directory that cannot be opened to be flushed is flushed by sync() before the log goes.
TEST(flushes_before_deletion, an_unlisted_directory_is_flushed_before_the_log_goes) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    scratch directory;
    directory.write(source_log, "log\r\n");
    const std::string work = quoted(directory.work().string());
    ASSERT_EQ(run_support::shell("chown nobody " + work + "/QM.LOG && chmod 0711 " + work +
                                 "/.. && chmod 0733 " + work),
              0);
    const auto run =
        directory.run_as_nobody(directory.traced("-e trace=openat,fsync,sync,unlink,unlinkat"));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::vector<std::string> lines = run_support::lines_of(run.trace);
    const auto refused =
        run_support::find_call(lines, 0, "openat", {"\".\"", "O_DIRECTORY", "EACCES"});
    ASSERT_TRUE(refused) << "the directory could be opened\n" << run.trace;
    const auto removal = run_support::find_call(lines, 0, "unlink", {"\"QM.LOG\"", "= 0"});
    ASSERT_TRUE(removal) << run.trace;
    const auto flush = run_support::find_call(lines, *refused, "sync");
    ASSERT_TRUE(flush) << "nothing was flushed in place of the directory\n" << run.trace;
    EXPECT_LT(*flush, *removal) << run.trace;
}

// Where the note is in the note file, the backup itself is flushed before the log goes.
TEST(flushes_before_deletion, the_backup_is_flushed_before_the_log_goes_where_the_note_is_a_file) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, "log\n");
    const std::string earlier_backup = "earlier backup\r\n";
    directory.write(backup_file, earlier_backup);
    // Without a lease, the log goes only where every process's open files can
    // be examined.
    const auto run = directory.run(directory.with_every_process_examinable() + " " +
                                   directory.traced("-y -e trace=write,pwrite64,fsync,unlink"));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), earlier_backup + "log\r\n");
    ASSERT_NE(run.trace.find("kesta-note 2 complete"), std::string::npos)
        << "the note is not in the note file\n"
        << run.trace;
    // Under -y every descriptor is shown with its path: "fsync(3</dir/QM1_LOG.001>)".
    const std::string on_backup =
        std::string("<").append(directory.path(backup_file).string()) + ">";
    const std::vector<std::string> lines = run_support::lines_of(run.trace);
    std::optional<std::size_t> last_write;
    for (auto at = run_support::find_call(lines, 0, "write", {on_backup}); at;
         at = run_support::find_call(lines, *at + 1, "write", {on_backup}))
        last_write = at;
    ASSERT_TRUE(last_write) << run.trace;
    const auto removal = run_support::find_call(lines, 0, "unlink", {"\"QM.LOG\""});
    ASSERT_TRUE(removal) << run.trace;
    const auto flush = run_support::find_call(lines, *last_write, "fsync", {on_backup});
    ASSERT_TRUE(flush) << "the backup is not flushed after its last write\n" << run.trace;
    EXPECT_LT(*flush, *removal) << run.trace;
}

}  // namespace
