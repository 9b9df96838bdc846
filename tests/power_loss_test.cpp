// What a run promises when the power fails: the note, the report row and
// the directory are on disk before the log goes, and the unfinished note
// before the first append.
#include <gtest/gtest.h>

#include <regex>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// Each power-loss test whose parameter is backup_existed runs once with an
// earlier backup and once with none.
class power_loss : public testing::TestWithParam<bool> {};

std::string backup_before(const testing::TestParamInfo<bool>& info) {
    return info.param ? "earlier_backup" : "new_backup";
}

// Before the log is deleted, the note that its copy is whole is on disk
// and so is the directory entry of the backup, whether this run made the
// backup or an earlier one did (which may have been killed before its
// flush): a power loss cannot take the new entry or the note while the log
// is already gone.
TEST_P(power_loss, the_note_and_the_directory_are_flushed_before_the_log_goes) {
    SKIP_UNDER_WINE(
        "the Windows build has no directory flush to trace: NTFS journals "
        "the new entry; and Wine's volumes keep no note");
    const bool backup_existed = GetParam();
    const std::string what = backup_existed ? "earlier backup" : "new backup";
    scratch directory;
    directory.write(source_log, "log\r\n");
    if (backup_existed) directory.write(backup_file, expected::earlier_backup);
    const auto run = directory.run(
        directory.traced("-e trace=openat,fsync,fsetxattr,unlink,unlinkat,renameat2"));
    EXPECT_EQ(run.console, expected::successful_run) << what;
    const auto removal = run.trace.find("renameat2(AT_FDCWD, \"QM.LOG\"");
    ASSERT_NE(removal, std::string::npos) << what << "\n" << run.trace;

    std::smatch match;
    const std::regex directory_flush(
        R"(openat\(AT_FDCWD, "\.", [^)]*O_DIRECTORY[^)]*\) = (\d+)\n\d+\s+fsync\((\d+)\)\s+= 0)");
    ASSERT_TRUE(std::regex_search(run.trace, match, directory_flush)) << what << run.trace;
    EXPECT_EQ(match[1], match[2]) << what;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), removal) << what;

    const std::regex complete_note(
        R"(fsetxattr\((\d+), "user\.kesta\.unfinished", "kesta-note 2 complete[^\n]*= 0\n\d+\s+fsync\((\d+)\)\s+= 0)");
    if (!std::regex_search(run.trace, match, complete_note)) {
        ASSERT_EQ(run.trace.find("fsetxattr("), std::string::npos) << what << run.trace;
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    }
    EXPECT_EQ(match[1], match[2]) << what;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), removal) << what;
}

INSTANTIATE_TEST_SUITE_P(backups, power_loss, testing::Bool(), backup_before);

// Were the note of an unfinished copy not on disk before the first byte is
// appended, a power cut could leave a piece of the copy and no note of it.
TEST(power_loss, the_unfinished_note_is_on_disk_before_the_first_append) {
    SKIP_UNDER_WINE("Wine's volumes keep no note, and strace sees Wine's calls");
    scratch directory;
    directory.write(source_log, "log\r\n");
    directory.write(backup_file, expected::earlier_backup);
    const auto run = directory.run(directory.traced(
        "-P " + quoted(directory.path(backup_file).string()) + " -e trace=fsetxattr,fsync,write"));
    EXPECT_EQ(run.console, expected::successful_run);
    std::smatch match;
    const std::regex unfinished_note(
        R"(fsetxattr\((\d+), "user\.kesta\.unfinished", "kesta-note 2 unfinished[^\n]*= 0\n\d+\s+fsync\((\d+)\)\s+= 0\n)");
    if (!std::regex_search(run.trace, match, unfinished_note)) {
        ASSERT_EQ(run.trace.find("fsetxattr("), std::string::npos) << run.trace;
        GTEST_SKIP() << "this file system keeps no user extended attributes";
    }
    EXPECT_EQ(match[1], match[2]);
    const auto first_append = run.trace.find("write(" + match[1].str() + ",");
    ASSERT_NE(first_append, std::string::npos) << run.trace;
    EXPECT_LT(static_cast<std::size_t>(match.position(0)), first_append) << run.trace;
}

// Where the backup's file system keeps no extended attributes, the note file
// holds the note: it is on disk, and so is its directory entry, before the
// first byte is appended to the backup, and the complete note is on disk
// before the log goes.
TEST_P(power_loss, the_note_file_and_its_entry_are_flushed_before_the_first_append) {
    SKIP_UNDER_WINE(
        "under Wine strace would meet Wine's own system calls, and the Windows "
        "build has no directory flush to trace");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    const bool backup_existed = GetParam();
    const std::string what = backup_existed ? "earlier backup" : "new backup";
    directory.write(source_log, "log\r\n");
    if (backup_existed) directory.write(backup_file, expected::earlier_backup);
    const auto run = directory.run(
        directory.with_every_process_examinable() + " " +
        directory.traced("-y -e trace=openat,pwrite64,write,fsync,unlink,unlinkat,renameat2"));
    EXPECT_EQ(run.console, expected::successful_run) << what;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report})) << what;

    // Under -y every descriptor is shown with its path: "fsync(7</dir/QM1_LOG.NTE>)".
    const std::string on_note = "<" + directory.path(note_file).string() + ">";
    const std::string on_backup = "<" + directory.path(backup_file).string() + ">";
    std::vector<std::string> calls;
    std::istringstream lines(run.trace);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    const auto find = [&calls](std::size_t from, const std::string& call, const std::string& on,
                               const std::string& text = "") {
        for (std::size_t index = from; index < calls.size(); ++index)
            if (calls[index].find(" " + call + "(") != std::string::npos &&
                calls[index].find(on) != std::string::npos &&
                calls[index].find(text) != std::string::npos)
                return std::optional(index);
        return std::optional<std::size_t>();
    };
    const std::string work = "<" + directory.work().string() + ">)";
    const auto first_note = find(0, "pwrite64", on_note, "kesta-note 2 unfinished");
    ASSERT_TRUE(first_note) << what << ": no note file was written\n" << run.trace;
    const auto note_flush = find(*first_note, "fsync", on_note);
    ASSERT_TRUE(note_flush) << what << ": the note file is not flushed\n" << run.trace;
    const auto entry_flush = find(*note_flush, "fsync", work);
    ASSERT_TRUE(entry_flush) << what << ": the directory is not flushed\n" << run.trace;
    const auto first_append = find(0, "write", on_backup);
    ASSERT_TRUE(first_append) << what << run.trace;
    EXPECT_LT(*entry_flush, *first_append) << what << run.trace;

    const auto complete_note = find(*first_append, "pwrite64", on_note, "kesta-note 2 complete");
    ASSERT_TRUE(complete_note) << what << run.trace;
    const auto complete_flush = find(*complete_note, "fsync", on_note);
    const auto removal = find(0, "renameat2", "\"QM.LOG\"");
    ASSERT_TRUE(complete_flush && removal) << what << run.trace;
    EXPECT_LT(*complete_flush, *removal) << what << run.trace;
}

// The report's row would otherwise be lost in a power cut long after the
// run, while the log it tells of is already gone.
TEST(power_loss, the_report_row_is_flushed_before_the_log_goes) {
    SKIP_UNDER_WINE(
        "under Wine the wineserver deletes the file, so no unlink of QM.LOG "
        "appears in kesta's trace");
    scratch directory;
    directory.write(source_log, "log\r\n");
    const auto run =
        directory.run(directory.traced("-y -e trace=write,fsync,unlink,unlinkat,renameat2"));
    EXPECT_EQ(run.console, expected::successful_run);
    // Under -y every descriptor is shown with its path: "write(4</dir/QM1_LOG.LOG>, ...".
    // Built by appends: GCC 12 takes "<" + a temporary string for an
    // overlapping copy (a false -Wrestrict).
    const std::string on_report =
        std::string("<").append(directory.path(report).string()).append(">");
    std::vector<std::string> calls;
    std::istringstream lines(run.trace);
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    const auto is = [&calls](std::size_t index, const std::string& call, const std::string& on) {
        return calls[index].find(call + "(") != std::string::npos &&
               calls[index].find(on) != std::string::npos;
    };
    std::optional<std::size_t> last_write, flush, removal;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (is(index, "write", on_report)) last_write = index;
        if (is(index, "renameat2", "\"QM.LOG\"")) removal = index;
    }
    ASSERT_TRUE(last_write && removal) << run.trace;
    for (std::size_t index = *last_write; index < calls.size() && !flush; ++index)
        if (is(index, "fsync", on_report)) flush = index;
    ASSERT_TRUE(flush) << "the report is not flushed after its last write\n" << run.trace;
    EXPECT_LT(*flush, *removal) << run.trace;
}

}  // namespace
