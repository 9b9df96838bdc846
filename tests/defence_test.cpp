// Defences that nothing else in the suite would miss: each test here fails
// when the one defence it names is taken out of the program. Runs are held
// at one system call by strace while something else happens, or traced to
// show the order of their calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using run_support::shell;

using namespace run_support::file_names;

const std::string earlier_backup = "earlier backup\r\n";
const std::string under_wine_reason = "under Wine strace meets Wine's system calls, not kesta's";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether a line of a trace is a call named call.
bool is_call(const std::string& line, const std::string& call) {
    return std::regex_search(line, std::regex("^\\d+\\s+" + call + "\\("));
}

// Which of the traced calls named call, counted from 1, is the first whose
// line holds text; 0 where none does.
int occurrence_of(const std::string& trace, const std::string& call, const std::string& text) {
    int seen = 0;
    for (const std::string& line : lines_of(trace)) {
        if (!is_call(line, call)) continue;
        ++seen;
        if (line.find(text) != std::string::npos) return seen;
    }
    return 0;
}

// The index of the first line from from on that is a call named call and
// holds every one of texts.
std::optional<std::size_t> find_call(const std::vector<std::string>& lines, std::size_t from,
                                     const std::string& call,
                                     const std::vector<std::string>& texts = {}) {
    for (std::size_t index = from; index < lines.size(); ++index) {
        if (!is_call(lines[index], call)) continue;
        bool all = true;
        for (const std::string& text : texts)
            all = all && lines[index].find(text) != std::string::npos;
        if (all) return index;
    }
    return std::nullopt;
}

// Shell text, for run()'s prefix, that holds the occurrence-th call named
// call that the run makes on the file name for a second, and half a second
// into the hold runs meanwhile (shell text) in the work directory. The name
// is given both ways, since strace matches a call that names a file by the
// name it is given and one on a descriptor by the descriptor's full path.
std::string held_on(const scratch& directory, const std::string& name, const std::string& call,
                    int occurrence, const std::string& meanwhile) {
    return directory.traced("-P " + quoted(directory.path(name).string()) + " -P " + quoted(name) +
                            " -e trace=" + call + " -e inject=" + call +
                            ":delay_enter=1000000:when=" + std::to_string(occurrence)) +
           " bash -c " + quoted("(sleep 0.5; " + meanwhile + ") & exec \"$@\"") + " kesta";
}

// Whether the file system of the work directory grants this process a
// write lease.
bool leases_work_in(const scratch& directory) {
    const std::filesystem::path probe = directory.path("lease.probe");
    const int fd = open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    const bool granted = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (granted) (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    std::filesystem::remove(probe);
    return granted;
}

const std::string kept_log = expected::console(expected::backed_up + expected::not_removed);

std::string console_beside(const scratch& directory, const std::string& name) {
    return run_support::file_text(directory.work().parent_path() / name);
}

// A second log, unlike concurrent_log() in every line.
std::string other_log() {
    std::string log;
    for (int line = 0; log.size() < 8'000'000; ++line)
        log += "other directory's line " + std::to_string(line) + "\n";
    return log;
}

// A refused backup lock (ENOLCK) keeps two directories sharing one backup from writing it.
TEST(defences, a_failed_backup_lock_leaves_the_backup_alone) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch reference;
    reference.write(source_log, "log\r\n");
    reference.write(backup_file, earlier_backup);
    const auto clean = reference.run(
        reference.traced("-P " + quoted(reference.path(backup_file).string()) + " -e trace=fcntl"));
    const int lock_call = occurrence_of(clean.trace, "fcntl", "F_OFD_SETLK");
    ASSERT_GT(lock_call, 0) << "the backup is not locked with F_OFD_SETLK\n" << clean.trace;

    scratch directory;
    const std::filesystem::path second = directory.work().parent_path() / "second";
    std::filesystem::create_directory(second);
    const std::string first_log = run_support::concurrent_log();
    const std::string second_log = other_log();
    directory.write(source_log, first_log);
    directory.write(backup_file, earlier_backup);
    std::filesystem::create_hard_link(directory.path(backup_file), second / backup_file);
    {
        std::ofstream out(second / source_log, std::ios::binary);
        out << second_log;
    }
    const std::string outputs = directory.work().parent_path().string();
    const auto refused_lock = [&](const std::filesystem::path& work, const std::string& name) {
        return "cd " + quoted(work.string()) + " && strace -f -qq -o " +
               quoted(outputs + "/trace." + name) + " -P " + quoted((work / backup_file).string()) +
               " -e trace=fcntl -e inject=fcntl:error=ENOLCK:when=" + std::to_string(lock_call) +
               " " + run_support::kesta_command() + " > " + quoted(outputs + "/console." + name) +
               " </dev/null";
    };
    ASSERT_EQ(
        shell("timeout 300 bash -c " + quoted("(" + refused_lock(directory.work(), "first") +
                                              ") & first=$!; (" + refused_lock(second, "second") +
                                              ") & second=$!; wait $first && wait $second")),
        0);
    for (const std::string name : {"first", "second"}) {
        const std::string trace = console_beside(directory, "trace." + name);
        EXPECT_TRUE(std::regex_search(trace, std::regex(R"(F_OFD_SETLK.*ENOLCK.*\(INJECTED\))")))
            << name << ": the lock was not refused\n"
            << trace;
        EXPECT_EQ(console_beside(directory, "console." + name),
                  expected::console(expected::error_opening))
            << name;
    }
    EXPECT_TRUE(directory.read(backup_file) == earlier_backup) << "the backup was written";
    EXPECT_TRUE(directory.read(source_log) == first_log);
    EXPECT_TRUE(run_support::file_text(second / source_log) == second_log);
}

// A run waiting for the backup lock has not opened the log, so the run at work can delete it.
TEST(defences, a_run_waiting_for_the_backup_does_not_hold_the_log_open) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch directory;
    if (!leases_work_in(directory))
        GTEST_SKIP() << "this file system grants no write lease, so a log held open is not seen";
    // A report that is a directory cannot be locked, so the directory lock
    // does not hold the second run back.
    std::filesystem::create_directory(directory.path(report));
    directory.write(source_log, "log\r\n");
    const auto run = directory.run(directory.while_held(
        "fsync", 1, run_support::kesta_command() + " > ../console.second </dev/null"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(console_beside(directory, "console.second"),
              expected::console(expected::not_available));
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A run without a log removes the empty backup only while no other run can append to it.
TEST(defences, a_run_without_a_log_removes_no_backup_another_run_appends_to) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch directory;
    // On a ramfs no lease on the backup stands in for the directory lock.
    MOUNT_RAMFS_OR_SKIP(directory);
    // The first run, without a log, is held in its removal of the empty
    // backup while the second one starts with a log.
    // Without a lease, an empty backup goes only where every process's open
    // files can be examined.
    const auto run = directory.run(directory.with_every_process_examinable() + " " +
                                   held_on(directory, backup_file, "unlink", 1,
                                           "echo log > QM.LOG && " + run_support::kesta_command() +
                                               " > ../console.second </dev/null"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    EXPECT_EQ(console_beside(directory, "console.second"), expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "log\r\n") << "the log's text is lost";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A run waiting for the directory does not rewrite the report the run at work writes its row to.
TEST(defences, a_run_waiting_for_the_directory_leaves_the_report_alone) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch directory;
    directory.write(source_log, "log\r\n");
    const auto run = directory.run(directory.while_held(
        "fsync", 1, run_support::kesta_command() + " > ../console.second </dev/null"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(console_beside(directory, "console.second"),
              expected::console(expected::not_available));
    // The second run found no log: its report is the header alone.
    EXPECT_EQ(directory.read(report), expected::header())
        << "the report is " << directory.read(report).value_or("").size() << " bytes";
    EXPECT_EQ(directory.read(backup_file), "log\r\n");
}

// The parsed pauses a traced run asked for (nanosleep, clock_nanosleep), in
// nanoseconds, or nothing where the line is no pause.
std::optional<long long> pause_of(const std::string& line) {
    if (!is_call(line, "nanosleep") && !is_call(line, "clock_nanosleep")) return std::nullopt;
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(\{tv_sec=(\d+), tv_nsec=(\d+)\})")))
        return std::nullopt;
    return std::stoll(match[1]) * 1'000'000'000 + std::stoll(match[2]);
}

// Refused leases are asked for again after pauses that outlast a logger's moment (50 ms).
TEST(defences, refused_leases_are_asked_for_again_after_a_pause) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch directory;
    if (!leases_work_in(directory))
        GTEST_SKIP() << "this file system grants no write lease, so none is asked for again";
    directory.write(source_log, "log\r\n");
    const std::string script = "cd " + quoted(directory.work().string()) +
                               " || exit 2; sleep 60 3>>QM.LOG & holder=$!; "
                               "until [ -e /proc/$holder/fd/3 ]; do sleep 0.01; done; " +
                               directory.traced("-e trace=fcntl,nanosleep,clock_nanosleep") + " " +
                               run_support::kesta_command() +
                               " > ../console.out </dev/null; status=$?; kill $holder; " +
                               "exit $status";
    ASSERT_EQ(shell("timeout 60 bash -c " + quoted(script)), 0);
    EXPECT_EQ(console_beside(directory, "console.out"), kept_log);
    EXPECT_EQ(directory.read(source_log), "log\r\n");

    const std::vector<std::string> lines = lines_of(run_support::file_text(directory.trace_path()));
    std::vector<std::size_t> refusals;
    for (std::size_t index = 0; index < lines.size(); ++index)
        if (std::regex_search(lines[index], std::regex(R"(F_SETLEASE, F_WRLCK\)\s+= -1 EAGAIN)")))
            refusals.push_back(index);
    ASSERT_GE(refusals.size(), 2u) << "the lease was not asked for again\n"
                                   << run_support::file_text(directory.trace_path());
    long long paused = 0;
    for (std::size_t each = 0; each + 1 < refusals.size(); ++each) {
        long long between = 0;
        for (std::size_t index = refusals[each] + 1; index < refusals[each + 1]; ++index)
            between += pause_of(lines[index]).value_or(0);
        EXPECT_GT(between, 0) << "no pause before attempt " << each + 2;
        paused += between;
    }
    EXPECT_GE(paused, 50'000'000) << "the retries pause for " << paused << " ns in all";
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
        EXPECT_EQ(run.console, kept_log);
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

INSTANTIATE_TEST_SUITE_P(defences, a_read_only_log,
                         testing::Values(note_disk::scratch_disk, note_disk::ramfs),
                         [](const testing::TestParamInfo<note_disk>& info) {
                             return info.param == note_disk::ramfs ? "on_a_ramfs"
                                                                   : "on_the_scratch_disk";
                         });

struct role_case {
    std::string name;
    // The file that the note file is a hard link of, and what it holds.
    std::string linked;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const role_case& the_case) {
    return out << the_case.name;
}

class a_note_file_in_another_role : public testing::TestWithParam<role_case> {};

// A note file that is the backup or the report under another name is not cleared away.
TEST_P(a_note_file_in_another_role, is_not_deleted_by_a_run_without_a_log) {
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    const role_case& each = GetParam();
    directory.write(each.linked, each.text);
    std::filesystem::create_hard_link(directory.path(each.linked), directory.path(note_file));
    const auto run = directory.run();
    EXPECT_EQ(run.console, expected::console(expected::not_available));
    ASSERT_TRUE(std::filesystem::exists(directory.path(note_file))) << "the note file is deleted";
    EXPECT_TRUE(
        std::filesystem::equivalent(directory.path(note_file), directory.path(each.linked)));
    EXPECT_EQ(directory.read(each.linked), each.text);
}

INSTANTIATE_TEST_SUITE_P(
    defences, a_note_file_in_another_role,
    testing::Values(role_case{"a_hard_link_of_the_backup", backup_file, earlier_backup},
                    role_case{"a_hard_link_of_the_report", report,
                              expected::header() + expected::row("09:05:03", "03/01/94")}),
    [](const testing::TestParamInfo<role_case>& info) { return info.param.name; });

class a_request_for_help : public testing::TestWithParam<std::string> {};

// A request for help or the version is answered before the lock, and makes no report.
TEST_P(a_request_for_help, makes_no_file_in_an_empty_directory) {
    scratch directory;
    const auto run = directory.run("", "", quoted(GetParam()));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(run.console.empty());
    EXPECT_EQ(directory.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(defences, a_request_for_help,
                         testing::Values("--help", "-h", "/?", "--version"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             if (info.param == "/?") return std::string("slash_question_mark");
                             std::string name =
                                 info.param.substr(info.param.find_first_not_of('-'));
                             return name;
                         });

// A request for help is answered while a run is at work, not after it.
TEST(defences, help_is_answered_while_a_run_is_at_work) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch directory;
    directory.write(source_log, "log\r\n");
    const auto run = directory.run(directory.while_held(
        "fsync", 1,
        run_support::kesta_command() +
            " --help > ../help.out </dev/null && test -e QM.LOG && touch ../answered_in_time"));
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_TRUE(
        console_beside(directory, "help.out")
            .starts_with("Usage: kesta" + expected::system_line_end(run_support::under_wine())));
    EXPECT_TRUE(std::filesystem::exists(directory.work().parent_path() / "answered_in_time"))
        << "--help waited for the run at work";
}

// A directory that cannot be opened to be flushed is flushed by sync() before the log goes.
TEST(defences, an_unlisted_directory_is_flushed_before_the_log_goes) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    scratch directory;
    directory.write(source_log, "log\r\n");
    const std::string work = quoted(directory.work().string());
    ASSERT_EQ(shell("chown nobody " + work + "/QM.LOG && chmod 0711 " + work +
                    "/.. && chmod 0733 " + work),
              0);
    const auto run =
        directory.run_as_nobody(directory.traced("-e trace=openat,fsync,sync,unlink,unlinkat"));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::vector<std::string> lines = lines_of(run.trace);
    const auto refused = find_call(lines, 0, "openat", {"\".\"", "O_DIRECTORY", "EACCES"});
    ASSERT_TRUE(refused) << "the directory could be opened\n" << run.trace;
    const auto removal = find_call(lines, 0, "unlink", {"\"QM.LOG\"", "= 0"});
    ASSERT_TRUE(removal) << run.trace;
    const auto flush = find_call(lines, *refused, "sync");
    ASSERT_TRUE(flush) << "nothing was flushed in place of the directory\n" << run.trace;
    EXPECT_LT(*flush, *removal) << run.trace;
}

// Text appended after the last read and before the lease is granted is copied, not deleted.
TEST(defences, text_arriving_before_the_lease_is_copied) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch reference;
    if (!leases_work_in(reference))
        GTEST_SKIP() << "this file system grants no write lease, so the log is not held";
    reference.write(source_log, "first\n");
    const auto clean = reference.run(
        reference.traced("-P " + quoted(reference.path(source_log).string()) + " -e trace=fcntl"));
    const int lease_call = occurrence_of(clean.trace, "fcntl", "F_SETLEASE, F_WRLCK");
    ASSERT_GT(lease_call, 0) << "no lease was taken\n" << clean.trace;

    scratch directory;
    directory.write(source_log, "first\n");
    const auto run = directory.run(
        held_on(directory, source_log, "fcntl", lease_call, "printf 'late\\n' >> QM.LOG"));
    ASSERT_NE(run.trace.find("F_SETLEASE, F_WRLCK"), std::string::npos) << run.trace;
    ASSERT_TRUE(run_support::was_delayed(run.trace));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), "first\r\nlate\r\n");
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

// Where the note is in the note file, the backup itself is flushed before the log goes.
TEST(defences, the_backup_is_flushed_before_the_log_goes_where_the_note_is_a_file) {
    SKIP_UNDER_WINE(under_wine_reason);
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, "log\n");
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
    const std::string on_backup = "<" + directory.path(backup_file).string() + ">";
    const std::vector<std::string> lines = lines_of(run.trace);
    std::optional<std::size_t> last_write;
    for (auto at = find_call(lines, 0, "write", {on_backup}); at;
         at = find_call(lines, *at + 1, "write", {on_backup}))
        last_write = at;
    ASSERT_TRUE(last_write) << run.trace;
    const auto removal = find_call(lines, 0, "unlink", {"\"QM.LOG\""});
    ASSERT_TRUE(removal) << run.trace;
    const auto flush = find_call(lines, *last_write, "fsync", {on_backup});
    ASSERT_TRUE(flush) << "the backup is not flushed after its last write\n" << run.trace;
    EXPECT_LT(*flush, *removal) << run.trace;
}

}  // namespace
