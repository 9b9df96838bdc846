// The log leaves its name before it leaves the disk: under the hold it is
// renamed to QM1_LOG.DEL, and unlinked only once what a late opener wrote
// into it is copied and noted. A run killed anywhere in between leaves the
// file there, with the note that names it, and the next run takes in its
// text; a file of that name the note does not name is never touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

const std::string set_aside = "QM1_LOG.DEL";
const std::string first_line = "first line\r\n";
const std::string late_line = "late line\r\n";

// The number /proc/PID/syscall shows for a process held in its rename.
#ifdef SYS_renameat2
constexpr long rename_call = SYS_renameat2;
#else
constexpr long rename_call = -1;
#endif

// Shell text, for run()'s prefix: an opener, beside the run and not
// traced, that waits until /proc/locks shows the run's lease on the log and
// then until the run stands in its rename (held there by strace), and only
// then appends a line (or does what writes says), which so waits on the
// lease, and marks beside the
// work directory that it has written. An open any sooner would break the
// lease before the rename, and the run would rightly keep the log. Where
// the run dies first, the opener writes all the same. Then strace with
// options, the run's first call traced that of bash, which becomes kesta.
std::string with_a_late_opener(const scratch& directory, const std::string& options,
                               const std::string& writes = "printf 'late line\\r\\n' >> QM.LOG") {
    const std::string opener =
        "ino=$(stat -c %i QM.LOG); pid=; for i in $(seq 300); do "
        "pid=$(awk -v ino=\":$ino \" '/LEASE/ && index($0, ino) { print $5; exit }' "
        "/proc/locks); [ -n \"$pid\" ] && break; sleep 0.01; done; "
        "for i in $(seq 300); do [ -n \"$pid\" ] && [ -e /proc/$pid ] || break; "
        "read -r call rest < /proc/$pid/syscall 2>/dev/null; "
        "[ \"$call\" = " +
        std::to_string(rename_call) + " ] && break; sleep 0.01; done; " + writes +
        "; touch ../written";
    return "{ bash -c " + quoted(opener) + " & } && " + directory.traced(options) + " bash -c " +
           quoted("exec \"$@\"") + " kesta";
}

// The calls the traced process itself made (the first line's process,
// which becomes kesta), from the last lease taken before the log's rename
// to the end: each as its name and its occurrence among the calls of that
// name, counted from 1 as strace's when= counts them. Of calls of one name
// that follow each other (the console's writes), the first stands for all.
std::vector<std::pair<std::string, int>> calls_from_the_hold(const std::string& trace) {
    const std::vector<std::string> lines = run_support::lines_of(trace);
    if (lines.empty()) return {};
    const std::string own = lines.front().substr(0, lines.front().find(' ') + 1);
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::size_t hold = 0;
    bool renamed = false;
    for (const std::string& line : lines) {
        if (!line.starts_with(own)) continue;
        const std::size_t start = line.find_first_not_of(' ', own.size());
        const std::size_t paren = line.find('(', start);
        if (start == std::string::npos || paren == std::string::npos ||
            line.compare(start, 4, "<...") == 0 || line.compare(start, 3, "---") == 0 ||
            line.compare(start, 3, "+++") == 0)
            continue;
        const std::string name = line.substr(start, paren - start);
        const int occurrence = ++seen[name];
        if (!renamed && line.find("F_SETLEASE, F_WRLCK") != std::string::npos) hold = calls.size();
        if (name == "renameat2" && line.find("\"QM.LOG\"") != std::string::npos) renamed = true;
        calls.emplace_back(name, occurrence);
    }
    if (!renamed) return {};
    std::vector<std::pair<std::string, int>> from_the_hold;
    for (std::size_t at = hold; at < calls.size(); ++at)
        if (from_the_hold.empty() || from_the_hold.back().first != calls[at].first)
            from_the_hold.push_back(calls[at]);
    return from_the_hold;
}

bool exists_beside(const scratch& directory, const std::string& name) {
    return std::filesystem::exists(directory.work().parent_path() / name);
}

// A clean run renames the log to the name of its own, unlinks that name once
// it is done, and leaves the directory, console and backup as they always
// were.
TEST(set_aside_log, a_clean_run_renames_the_log_and_leaves_only_its_files) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    directory.write(source_log, first_line);
    const auto run = directory.run(directory.traced("-e trace=renameat2,unlink"));
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), first_line);
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
    const std::vector<std::string> lines = run_support::lines_of(run.trace);
    const auto renamed = run_support::find_call(
        lines, 0, "renameat2", {"\"QM.LOG\"", "\"QM1_LOG.DEL\"", "RENAME_NOREPLACE", "= 0"});
    if (!renamed && run.trace.find("renameat2(") != std::string::npos)
        GTEST_SKIP() << "this file system refuses a rename that replaces nothing\n" << run.trace;
    ASSERT_TRUE(renamed) << "the log was not renamed before it went\n" << run.trace;
    EXPECT_TRUE(run_support::find_call(lines, *renamed, "unlink", {"\"QM1_LOG.DEL\"", "= 0"}))
        << run.trace;
}

// The run is killed at each of its calls from the hold before the rename to
// its end, while an opener waits on the lease; the next run leaves the log's
// line and the opener's line once each, in order, and only its own files.
TEST(set_aside_log, a_run_killed_at_each_call_from_the_hold_loses_no_late_line) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch reference;
    if (!run_support::leases_work_in(reference))
        GTEST_SKIP() << "this file system grants no write lease, so no open waits on one";
    reference.write(source_log, first_line);
    const auto clean = reference.run(with_a_late_opener(
        reference, "-e trace=all -e inject=renameat2:delay_enter=1000000:when=1"));
    ASSERT_TRUE(run_support::was_delayed(clean.trace)) << clean.trace;
    ASSERT_EQ(reference.read(backup_file), first_line + late_line)
        << "the late opener's line was not taken in by a clean run\n"
        << clean.trace;
    const auto calls = calls_from_the_hold(clean.trace);
    ASSERT_GT(calls.size(), 5U) << "the log was not renamed under a hold\n" << clean.trace;

    int killed_after_the_rename = 0;
    int kills = 0;
    for (const auto& [call, occurrence] : calls) {
        const std::string at = call + " " + std::to_string(occurrence);
        SCOPED_TRACE("killed at " + at);
        scratch directory;
        directory.write(source_log, first_line);
        std::string options = "-e trace=" + call + ",renameat2 -e inject=" + call +
                              ":signal=KILL:when=" + std::to_string(occurrence);
        if (call != "renameat2") options += " -e inject=renameat2:delay_enter=300000:when=1";
        const auto killed = directory.run(with_a_late_opener(directory, options));
        // A call made a varying number of times (a pause while the run
        // waits) may fall short of the count here; the run then ends whole.
        const bool was_killed = killed.trace.find("killed by SIGKILL") != std::string::npos;
        if (was_killed) ++kills;
        for (int wait = 0; wait < 500 && !exists_beside(directory, "written"); ++wait)
            run_support::shell("sleep 0.01");
        ASSERT_TRUE(exists_beside(directory, "written")) << "the opener did not write";
        if (directory.read(set_aside)) ++killed_after_the_rename;
        const auto next = directory.run();
        EXPECT_EQ(next.exit_status, 0);
        EXPECT_EQ(directory.read(backup_file), first_line + late_line) << killed.trace;
        EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}))
            << killed.trace;
        if (HasFailure()) break;
    }
    EXPECT_GT(kills, static_cast<int>(calls.size()) * 3 / 4) << "few runs were killed";
    EXPECT_GT(killed_after_the_rename, 0) << "no kill left the log set aside";
}

// A program whose open reached the log in its deletion and that holds it
// past the run's wait may write more: the run takes in what is there, and
// leaves the file set aside with its note. A run while the program still
// holds it leaves the file, and the new log, as they are, and says so; a
// run while it writes its last line and lets go takes that line in under
// its hold. Every line is then in the backup once, in order.
TEST(set_aside_log, a_late_opener_that_holds_on_keeps_the_file_set_aside_until_it_lets_go) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    if (!run_support::leases_work_in(directory))
        GTEST_SKIP() << "this file system grants no write lease, so no open waits on one";
    directory.write(source_log, first_line);
    const std::string later_line = "later line\r\n";
    const std::string holds_on =
        "exec 3>>QM.LOG; printf 'late line\\r\\n' >&3; touch ../opened; "
        "for i in $(seq 2000); do [ -e ../go ] && break; sleep 0.01; done; "
        "printf 'later line\\r\\n' >&3; exec 3>&-";
    const auto first = directory.run(with_a_late_opener(
        directory, "-e trace=renameat2 -e inject=renameat2:delay_enter=1000000:when=1", holds_on));
    ASSERT_TRUE(run_support::was_delayed(first.trace)) << first.trace;
    ASSERT_TRUE(exists_beside(directory, "opened")) << "the opener's open did not go through";
    EXPECT_EQ(first.console, expected::successful_run);
    EXPECT_EQ(directory.read(set_aside), first_line + late_line)
        << "the file the opener holds lost its name\n"
        << first.trace;
    EXPECT_EQ(directory.read(backup_file), first_line + late_line);

    const std::string new_line = "new line\r\n";
    directory.write(source_log, new_line);
    const auto held = directory.run(
        directory.traced("-P " + quoted(directory.path(set_aside).string()) + " -e trace=fcntl"));
    EXPECT_EQ(held.console,
              expected::console("\t\r\n\r\n*** QM1_LOG.DEL could not be taken in ***\r\n" +
                                expected::kept));
    EXPECT_EQ(directory.read(source_log), new_line);
    EXPECT_EQ(directory.read(set_aside), first_line + late_line);
    EXPECT_EQ(directory.read(backup_file), first_line + late_line);

    // The last run's hold of the file is held back while the program writes
    // its last line and lets go: that line arrived after the run's copy,
    // and is taken in under the hold.
    const int hold = run_support::occurrence_of(held.trace, "fcntl", "F_SETLEASE, F_WRLCK");
    ASSERT_GT(hold, 0) << held.trace;
    const auto last = directory.run(run_support::held_on(
        directory, set_aside, "fcntl", hold,
        "touch ../go; for i in $(seq 100); do [ -e ../written ] && break; sleep 0.01; done"));
    ASSERT_TRUE(run_support::was_delayed(last.trace)) << last.trace;
    ASSERT_TRUE(exists_beside(directory, "written")) << "the opener did not let go";
    EXPECT_EQ(last.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), first_line + late_line + later_line + new_line)
        << last.trace;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// Where the note that the late opener's text is on its way cannot be
// written, nothing of that text reaches the backup, which no note would
// cover; the file stays set aside, with the note of the whole copy before,
// and the next run takes the late line in once.
TEST(set_aside_log, late_text_the_note_cannot_cover_waits_in_the_file_set_aside) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch reference;
    if (!run_support::leases_work_in(reference))
        GTEST_SKIP() << "this file system grants no write lease, so no open waits on one";
    const auto filtered = [](const scratch& directory) {
        return "-P " + quoted(directory.path(backup_file).string()) + " -P " + quoted(source_log) +
               " -e trace=renameat2,fsetxattr,write";
    };
    reference.write(source_log, first_line);
    const auto clean = reference.run(with_a_late_opener(
        reference, filtered(reference) + " -e inject=renameat2:delay_enter=1000000:when=1"));
    ASSERT_EQ(reference.read(backup_file), first_line + late_line) << clean.trace;
    const int continued = run_support::occurrence_of(clean.trace, "fsetxattr", "", "renameat2(");
    if (continued == 0)
        GTEST_SKIP() << "the note is not kept in an extended attribute here\n" << clean.trace;

    scratch directory;
    directory.write(source_log, first_line);
    const auto failed = directory.run(with_a_late_opener(
        directory, filtered(directory) + " -e inject=renameat2:delay_enter=1000000:when=1" +
                       " -e inject=fsetxattr:error=EIO:when=" + std::to_string(continued)));
    ASSERT_TRUE(run_support::was_injected(failed.trace)) << failed.trace;
    const std::vector<std::string> lines = run_support::lines_of(failed.trace);
    std::size_t injected = 0;
    while (injected < lines.size() && lines[injected].find("(INJECTED)") == std::string::npos)
        ++injected;
    EXPECT_FALSE(run_support::find_call(lines, injected, "write"))
        << "the late text was written to the backup with no note to cover it\n"
        << failed.trace;
    EXPECT_EQ(failed.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), first_line);
    EXPECT_EQ(directory.read(set_aside), first_line + late_line);

    const auto next = directory.run();
    EXPECT_EQ(directory.read(backup_file), first_line + late_line) << next.console;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A run killed after an empty log was set aside leaves a note of a whole
// copy of nothing, which names the file; a late opener's line then waits in
// it. A run whose write of that line fails cuts the backup back and keeps
// the note, which still names the file, so that the next run takes the line
// in; cleared, it would leave the file to no one.
TEST(set_aside_log, a_failed_take_in_keeps_the_note_that_names_the_file) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    scratch directory;
    directory.write(source_log, "");
    scratch reference;
    reference.write(source_log, "");
    const auto traced = reference.run(reference.traced("-e trace=renameat2,clock_nanosleep"));
    const int pause = run_support::occurrence_of(traced.trace, "clock_nanosleep", "", "renameat2(");
    if (pause == 0)
        GTEST_SKIP() << "the run set the log aside under no lease, so it does not pause after the "
                        "rename\n"
                     << traced.trace;
    const auto killed = directory.run(directory.traced(
        "-e trace=clock_nanosleep,renameat2 -e inject=clock_nanosleep:signal=KILL:when=" +
        std::to_string(pause)));
    ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
    ASSERT_EQ(directory.read(set_aside), "") << killed.trace;
    run_support::shell("printf 'late line\\r\\n' >> " + quoted(directory.path(set_aside).string()));

    const auto failed =
        directory.run(directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                                       " -e trace=write -e inject=write:error=ENOSPC:when=1"));
    ASSERT_TRUE(run_support::was_injected(failed.trace)) << failed.trace;
    EXPECT_EQ(failed.console,
              expected::console("\t\r\n\r\n*** QM1_LOG.DEL could not be taken in ***\r\n" +
                                expected::kept));
    EXPECT_EQ(directory.read(backup_file), "");
    EXPECT_EQ(directory.read(set_aside), late_line);

    const auto next = directory.run();
    EXPECT_EQ(directory.read(backup_file), late_line) << next.console;
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// A file of that name that the note does not name, or that is a link, is
// not the run's own: it is never read into the backup nor deleted, and a
// log's rename never takes its place. In the first case no note is left; in
// the second a run killed at its rename left a note of the whole copy,
// naming the log, which the next run still honours.
TEST(set_aside_log, a_file_of_that_name_the_note_does_not_name_is_left_alone) {
    SKIP_UNDER_WINE(run_support::strace_meets_wine);
    struct case_of_foreign_file {
        std::string what;
        bool killed_at_the_rename_before;
        bool as_a_link;
    };
    const std::vector<case_of_foreign_file> cases = {
        {"without a note", false, false},
        {"beside a note that names the log", true, false},
        {"as a link", false, true},
    };
    const std::string foreign = "not kesta's\r\n";
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        scratch directory;
        directory.write(source_log, first_line);
        if (each.killed_at_the_rename_before) {
            const auto killed = directory.run(
                directory.traced("-e trace=renameat2 -e inject=renameat2:signal=KILL:when=1"));
            ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
            ASSERT_EQ(directory.read(source_log), first_line);
        }
        if (each.as_a_link) {
            directory.write("target", foreign);
            std::filesystem::create_symlink("target", directory.path(set_aside));
        } else {
            directory.write(set_aside, foreign);
        }
        const auto run = directory.run();
        EXPECT_EQ(run.console, expected::successful_run);
        EXPECT_EQ(directory.read(backup_file), first_line);
        EXPECT_FALSE(directory.read(source_log).has_value());
        EXPECT_EQ(directory.read(set_aside), foreign);
        if (each.as_a_link) {
            EXPECT_TRUE(std::filesystem::is_symlink(directory.path(set_aside)));
            EXPECT_EQ(directory.read("target"), foreign);
        }
        const auto again = directory.run();
        EXPECT_EQ(directory.read(backup_file), first_line);
        EXPECT_EQ(directory.read(set_aside), foreign);
    }
}

}  // namespace
