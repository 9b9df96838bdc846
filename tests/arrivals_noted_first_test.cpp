// Runs killed while text keeps arriving in the log: whatever moment the
// kill takes, the next run leaves every line once, because every byte the
// backup gains past a note of a whole copy is covered by a note of the copy
// under way before it is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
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

using namespace run_support::file_names;

// Strace, tracing the calls on the backup: the second note written to it
// (the note of the whole copy) is held for a second, and half a second into
// the run a line arrives in the log, so that the run's last rounds find it
// and append it past that note; the kill_at-th flush of the backup, where
// given, kills the run.
std::string arrivals_after_the_whole_copy(const scratch& directory, int kill_at) {
    std::string options = "-P " + quoted(directory.path(backup_file).string()) +
                          " -e trace=fsync,fsetxattr,write,pwrite64,ftruncate" +
                          " -e inject=fsetxattr:delay_enter=1000000:when=2";
    if (kill_at > 0) options += " -e inject=fsync:signal=KILL:when=" + std::to_string(kill_at);
    return directory.traced(options) + " bash -c " +
           quoted("(sleep 0.5; printf 'arrived\\n' >> QM.LOG) & exec \"$@\"") + " kesta";
}

// The calls of a trace, one a line.
std::vector<std::string> lines_of(const std::string& trace) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// In a run that appends arrivals past its note of the whole copy, the note
// of the copy under way is written and flushed before the append, and the
// whole copy noted again after it.
TEST(arrivals_noted_first, append_arrivals_only_past_a_note_of_the_copy_under_way) {
    if (run_support::under_wine()) GTEST_SKIP() << "strace would trace Wine's own calls";
    scratch directory;
    const std::string log = run_support::numbered_log(100);
    directory.write(source_log, log);
    directory.write(backup_file, expected::earlier_backup);
    const auto run = directory.run(arrivals_after_the_whole_copy(directory, 0));
    ASSERT_NE(run.trace.find("(DELAYED)"), std::string::npos) << run.trace;
    if (run.trace.find("fsetxattr(") == std::string::npos ||
        run.trace.find("ENOTSUP") != std::string::npos)
        GTEST_SKIP() << "the scratch directory's file system keeps no extended attributes";
    ASSERT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file),
              expected::earlier_backup + model_copy(log + "arrived\n"));

    // The note last on disk, and whether it has been flushed since.
    const std::regex note_written(R"(fsetxattr\(\d+, "[^"]*", "kesta-note 2 (\w+))");
    std::string noted = "none";
    bool flushed = false;
    int appends_past_a_whole_copy = 0;
    for (const std::string& line : lines_of(run.trace)) {
        std::smatch match;
        if (std::regex_search(line, match, note_written)) {
            noted = match[1];
            flushed = false;
        } else if (line.find("fsync(") != std::string::npos) {
            flushed = true;
        } else if (line.find(" write(") != std::string::npos ||
                   line.find(" pwrite64(") != std::string::npos) {
            if (noted == "complete") ++appends_past_a_whole_copy;
            EXPECT_TRUE(noted == "unfinished" && flushed)
                << "an append not covered by a flushed note of a copy under way: " << line << "\n"
                << run.trace;
        }
    }
    EXPECT_EQ(appends_past_a_whole_copy, 0);
    EXPECT_EQ(noted, "complete") << "the arrivals were not noted as a whole copy\n" << run.trace;
}

// A line written by a logger whose open reached the log in the moment of
// its deletion goes into the deleted file; the run takes it in, past a note
// of a copy under way written and flushed first.
TEST(arrivals_noted_first, a_line_written_into_the_deleted_log_is_noted_first) {
    if (run_support::under_wine()) GTEST_SKIP() << "strace would trace Wine's own calls";
    scratch directory;
    directory.write(source_log, "first\n");
    directory.write(backup_file, expected::earlier_backup);
    const std::string prefix =
        directory.traced("-y -P " + quoted(directory.path(source_log).string()) + " -P " +
                         source_log + " -P " + quoted(directory.path(backup_file).string()) +
                         " -e trace=renameat2,fcntl,fsetxattr,fsync,write"
                         " -e inject=renameat2:delay_enter=1000000:when=1") +
        " bash -c " + quoted("(sleep 0.5; printf 'late\\n' >> QM.LOG) & exec \"$@\"") + " kesta";
    const auto run = directory.run(prefix);
    ASSERT_NE(run.trace.find("(DELAYED)"), std::string::npos) << run.trace;
    if (run.trace.find("fsetxattr(") == std::string::npos ||
        run.trace.find("ENOTSUP") != std::string::npos)
        GTEST_SKIP() << "the scratch directory's file system keeps no extended attributes";
    if (run.trace.find("F_SETLEASE, F_WRLCK) = 0") == std::string::npos)
        GTEST_SKIP() << "this file system grants no lease, so no open reaches the deleted log";
    EXPECT_EQ(run.console, expected::successful_run);
    EXPECT_EQ(directory.read(backup_file), expected::earlier_backup + "first\r\nlate\r\n");
    EXPECT_FALSE(directory.read(source_log).has_value());
    // Under -y every descriptor is shown with its path: "write(6</dir/QM1_LOG.001>, ...".
    const std::string on_backup = "<" + directory.path(backup_file).string() + ">";
    const std::vector<std::string> lines = lines_of(run.trace);
    std::size_t removal = lines.size();
    for (std::size_t at = 0; at < lines.size() && removal == lines.size(); ++at)
        if (lines[at].find("renameat2") != std::string::npos &&
            lines[at].find("= 0") != std::string::npos)
            removal = at;
    ASSERT_LT(removal, lines.size()) << run.trace;
    std::size_t continued = lines.size();
    std::size_t flushed = lines.size();
    std::size_t late_write = lines.size();
    for (std::size_t at = removal; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        if (continued == lines.size() && line.find("kesta-note 2 unfinished") != std::string::npos)
            continued = at;
        else if (continued < at && flushed == lines.size() &&
                 line.find("fsync(") != std::string::npos)
            flushed = at;
        else if (late_write == lines.size() && line.find(" write(") != std::string::npos &&
                 line.find(on_backup) != std::string::npos)
            late_write = at;
    }
    ASSERT_LT(late_write, lines.size()) << "no late text was written\n" << run.trace;
    EXPECT_LT(continued, late_write) << run.trace;
    EXPECT_LT(flushed, late_write) << run.trace;
}

// The run is killed at each flush of the backup after its note of the whole
// copy: between that note and the append of the arrivals, between the append
// and the note that covers it, and after that note. The next run leaves the
// earlier text and one copy of the log with its arrivals.
TEST(arrivals_noted_first, between_arrivals_and_their_note_leave_one_copy) {
    if (run_support::under_wine()) GTEST_SKIP() << "strace would kill Wine's own calls";
    const std::string log = run_support::numbered_log(100);
    const std::string once = expected::earlier_backup + model_copy(log + "arrived\n");
    bool killed_with_arrivals_appended = false;
    for (int kill_at = 4; kill_at <= 6; ++kill_at) {
        SCOPED_TRACE("killed at flush " + std::to_string(kill_at) + " of the backup");
        scratch directory;
        directory.write(source_log, log);
        directory.write(backup_file, expected::earlier_backup);
        const auto killed = directory.run(arrivals_after_the_whole_copy(directory, kill_at));
        if (killed.trace.find("fsetxattr(") == std::string::npos ||
            killed.trace.find("ENOTSUP") != std::string::npos)
            GTEST_SKIP() << "the scratch directory's file system keeps no extended attributes";
        ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
        const auto backup_after_kill = directory.read(backup_file).value_or("");
        if (directory.read(source_log) && backup_after_kill == once) {
            killed_with_arrivals_appended = true;
        }
        const auto next = directory.run();
        EXPECT_EQ(next.exit_status, 0);
        EXPECT_FALSE(directory.read(source_log).has_value()) << "the log stays";
        const auto backup = directory.read(backup_file).value_or("");
        EXPECT_TRUE(backup == once)
            << "a backup of " << backup.size() << " bytes, not " << once.size() << ":\n"
            << backup.substr(0, 200) << "\n...\n"
            << killed.trace;
    }
    EXPECT_TRUE(killed_with_arrivals_appended)
        << "no kill fell between the append of the arrivals and the note that covers them";
}

// A logger opens the log for each line, appends it and closes it, every
// 2 ms or so, while 200 runs go by; about every fifth is killed at a moment
// of its first 30 ms, drawn from a seeded generator. Each flush takes a
// millisecond longer, as on a slow disk, so that kills fall inside the
// rounds that append arrivals, and inside the log's deletion, as they would
// there. Once the logger has stopped, one last run: every line it wrote is
// once in the backup or the log. Three trials, each with a seed of its own.
void leave_every_line_once_beside_a_logger(std::uint32_t seed) {
    std::mt19937 draw(seed);
    std::uniform_int_distribution<int> fifth(0, 4);
    std::uniform_int_distribution<int> moment(0, 30'000);
    std::string schedule;
    int planned_kills = 0;
    for (int run = 0; run < 200; ++run) {
        if (fifth(draw) == 0) {
            const std::string micro = std::to_string(1'000'000 + moment(draw)).substr(1);
            schedule += " 0." + micro;
            ++planned_kills;
        } else {
            schedule += " -";
        }
    }
    scratch directory;
    directory.write(source_log, "");
    // The run writes its process number where the killer finds it, and
    // becomes kesta.
    const std::string kesta =
        "strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=1000 bash -c " +
        quoted("echo $$ > ../run.pid; exec \"$0\" > /dev/null 2>&1 < /dev/null") + " " +
        run_support::kesta_command();
    const std::string script =
        "cd " + quoted(directory.work().string()) +
        " || exit 2; { i=0; while [ ! -e ../stop ]; do echo \"line $i\" >> QM.LOG; i=$((i+1)); "
        "sleep 0.002; done; echo $i > ../logger.count; } & logger=$!; killed=0; "
        "for delay in" +
        schedule + "; do rm -f ../run.pid; if [ $delay = - ]; then " + kesta + "; else " + kesta +
        " & run=$!; until [ -s ../run.pid ]; do sleep 0.001; done; sleep $delay; "
        "kill -KILL $(cat ../run.pid) 2>/dev/null; wait $run; "
        "[ $? != 0 ] && killed=$((killed+1)); fi; done; echo $killed > ../killed.count; "
        "touch ../stop; wait $logger; " +
        run_support::kesta_command() + " > /dev/null 2>&1 < /dev/null";
    ASSERT_EQ(run_support::shell("timeout 280 bash -c " + quoted(script)), 0);
    const std::filesystem::path beside = directory.work().parent_path();
    const int count = std::stoi(run_support::file_text(beside / "logger.count"));
    const int killed = std::stoi(run_support::file_text(beside / "killed.count"));
    ASSERT_GT(count, 200) << "the logger hardly wrote";
    ASSERT_GT(killed, planned_kills / 3) << "only " << killed << " of " << planned_kills
                                         << " runs were killed (seed " << seed << ")";
    const std::string everything =
        directory.read(backup_file).value_or("") + directory.read(source_log).value_or("");
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (const int number : run_support::numbered_lines(everything))
        if (number >= 0 && number < count) ++seen[static_cast<std::size_t>(number)];
    int lost = 0;
    int twice = 0;
    for (int times : seen) {
        if (times == 0) ++lost;
        if (times > 1) ++twice;
    }
    EXPECT_EQ(lost, 0) << "lines lost of " << count << " (seed " << seed << ", " << killed
                       << " runs killed)";
    EXPECT_EQ(twice, 0) << "lines twice of " << count << " (seed " << seed << ", " << killed
                        << " runs killed)";
    testing::Test::RecordProperty("killed_runs_seed_" + std::to_string(seed), killed);
}

TEST(arrivals_noted_first, beside_a_logger_leave_every_line_once) {
    if (run_support::under_wine())
        GTEST_SKIP() << "the logger is a Linux process, which Wine's sharing rules do not see";
    for (const std::uint32_t seed : {28U, 31U, 2026U}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        leave_every_line_once_beside_a_logger(seed);
    }
}

}  // namespace
