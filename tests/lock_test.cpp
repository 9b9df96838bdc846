// Runs that can touch one backup take turns, whichever name or user they
// come through: two runs that reach one directory by different names, root
// and an unprivileged user in one directory, and two directories whose
// backups are one file. Started together on large logs, they leave every
// log's text exactly once and in one piece. A lock that a caller holds
// around a run, as cron users do with flock(1), does not hold it up.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;
using run_support::shell;
using run_support::undo_list;

using namespace run_support::file_names;

// The two commands that run kesta in the directory, each through another
// name, or why this machine cannot give the directory a second name.
struct two_names {
    std::string first;
    std::string second;
    std::string skip_reason;
};

two_names skipped(const std::string& reason) { return {"", "", reason}; }

// What a command prints on standard output, without its last line end.
std::string output_line_of(const std::string& command) {
    std::string text = run_support::output_of(command);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string run_in(const std::filesystem::path& directory) {
    return "cd " + quoted(directory.string()) + " && " + run_support::kesta_command();
}

// Under Wine, KESTA_RUN is Wine followed by kesta.exe, each one shell word.
std::string with_wine(const std::string& arguments) {
    return "eval \"set -- $KESTA_RUN\" && \"$1\" " + arguments;
}

// Runs kesta.exe with the Windows working directory spelt as given, which
// no Unix working directory can choose when two spellings lead to one place.
std::string run_in_windows_directory(const std::string& directory) {
    return with_wine("start /wait /b /d " + quoted(directory) + " /unix \"$2\"");
}

std::string windows_path(const std::filesystem::path& path) {
    return output_line_of(with_wine("winepath -w " + quoted(path.string()) + " 2>/dev/null"));
}

std::string short_windows_path(const std::string& path) {
    return output_line_of(with_wine("winepath -s " + quoted(path) + " 2>/dev/null"));
}

two_names through_a_symbolic_link(const scratch& directory, undo_list&) {
    const std::filesystem::path link = directory.work().parent_path() / "other name";
    std::filesystem::create_directory_symlink(directory.work(), link);
    return {run_in(directory.work()), run_in(link), ""};
}

two_names through_a_bind_mount(const scratch& directory, undo_list& undo) {
    const std::filesystem::path mount_point = directory.work().parent_path() / "bound";
    std::filesystem::create_directory(mount_point);
    if (shell("mount --bind " + quoted(directory.work().string()) + " " +
              quoted(mount_point.string()) + " 2>/dev/null") != 0)
        return skipped("cannot bind-mount the directory here (needs root)");
    undo.add("umount " + quoted(mount_point.string()));
    return {run_in(directory.work()), run_in(mount_point), ""};
}

// The letter is taken by making its link, which fails for a letter in use,
// so that tests running at once never share one.
two_names through_a_drive_letter(const scratch& directory, undo_list& undo) {
    if (!run_support::under_wine()) return skipped("only Wine gives a directory a drive letter");
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0')
        return skipped("WINEPREFIX is not set, so the prefix's drive letters are unknown");
    const std::string own_path = windows_path(directory.work());
    if (own_path.empty()) return skipped("winepath gave no Windows path for the directory");
    for (char letter : std::string("yxwvutsrqponmlkjih")) {
        const std::string drive =
            (std::filesystem::path(prefix) / "dosdevices" / (std::string(1, letter) + ":"))
                .string();
        if (symlink(directory.work().c_str(), drive.c_str()) == 0) {
            undo.add("rm -f " + quoted(drive));
            const std::string root = std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":\\";
            return {run_in_windows_directory(own_path), run_in_windows_directory(root), ""};
        }
        if (errno != EEXIST) break;
    }
    return skipped("no drive letter of the Wine prefix could be mapped onto the directory");
}

two_names through_the_short_name(const scratch& directory, undo_list&) {
    if (!run_support::under_wine()) return skipped("8.3 short names are a Windows spelling");
    const std::string long_path = windows_path(directory.work());
    if (long_path.empty()) return skipped("winepath gave no Windows path for the directory");
    const std::string short_path = short_windows_path(long_path);
    if (short_path.empty() || short_path == long_path)
        return skipped("Wine made no 8.3 short name for " + long_path);
    return {run_in_windows_directory(long_path), run_in_windows_directory(short_path), ""};
}

struct lock_case {
    std::string name;
    std::string work_name;
    std::function<two_names(const scratch&, undo_list&)> make;
};

// The case's name, which the test's own name ends with, also stands for it
// in messages.
std::ostream& operator<<(std::ostream& out, const lock_case& the_case) {
    return out << the_case.name;
}

class runs_through_two_names : public testing::TestWithParam<lock_case> {};

TEST_P(runs_through_two_names, leave_exactly_one_copy) {
    scratch directory(GetParam().work_name);
    undo_list undo;
    const two_names names = GetParam().make(directory, undo);
    if (!names.skip_reason.empty()) GTEST_SKIP() << names.skip_reason;
    const std::string log = run_support::concurrent_log();
    directory.write(source_log, log);
    const std::filesystem::path outputs = directory.work().parent_path();
    const std::string first_console = quoted((outputs / "console.first").string());
    const std::string second_console = quoted((outputs / "console.second").string());
    ASSERT_EQ(shell("(" + names.first + ") > " + first_console + " </dev/null & first_run=$!; (" +
                    names.second + ") > " + second_console +
                    " </dev/null & second_run=$!; wait $first_run; first_status=$?; wait "
                    "$second_run && test $first_status -eq 0"),
              0);

    const std::string copy = model_copy(log);
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup.has_value()) << "no backup";
    EXPECT_TRUE(*backup == copy) << "the backup holds "
                                 << static_cast<double>(backup->size()) /
                                        static_cast<double>(copy.size())
                                 << " copies of the log";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::vector<std::filesystem::path> consoles = {outputs / "console.first",
                                                         outputs / "console.second"};
    EXPECT_EQ(run_support::count_holding(consoles, expected::successful_run), 1);
    EXPECT_EQ(run_support::count_holding(consoles, expected::console(expected::not_available)), 1);
}

INSTANTIATE_TEST_SUITE_P(
    other_names, runs_through_two_names,
    testing::Values(lock_case{"symbolic_link", "work", through_a_symbolic_link},
                    lock_case{"bind_mount", "work", through_a_bind_mount},
                    lock_case{"drive_letter", "work", through_a_drive_letter},
                    lock_case{"short_name", "a long directory name for kesta",
                              through_the_short_name}),
    [](const testing::TestParamInfo<lock_case>& info) { return info.param.name; });

// A second log, unlike concurrent_log() in every line.
std::string other_log() {
    std::string log;
    for (int line = 0; log.size() < 8'000'000; ++line)
        log += "other directory's line " + std::to_string(line) + "\n";
    return log;
}

// Starts the commands together and waits for all of them.
int run_together(const std::vector<std::string>& commands) {
    std::string script;
    for (std::size_t index = 0; index < commands.size(); ++index)
        script += "(" + commands[index] + ") </dev/null & run" + std::to_string(index) + "=$!; ";
    script += "status=0; ";
    for (std::size_t index = 0; index < commands.size(); ++index)
        script += "wait $run" + std::to_string(index) + " || status=1; ";
    return shell("timeout 300 bash -c " + quoted(script + "exit $status"));
}

TEST(runs_sharing_a_backup, root_and_a_user_in_one_directory_take_turns) {
    const std::string not_as_nobody = run_support::why_not_as_nobody();
    if (!not_as_nobody.empty()) GTEST_SKIP() << not_as_nobody;
    const std::string log = run_support::concurrent_log();
    scratch directory;
    directory.write(source_log, log);
    const std::string work = quoted(directory.work().string());
    ASSERT_TRUE(run_support::give_to_nobody(directory, {source_log}, "0733"));
    const std::string outputs = quoted(directory.work().parent_path().string());
    ASSERT_EQ(run_together({"cd " + work + " && " + run_support::kesta_command() + " > " + outputs +
                                "/console.root",
                            "cd " + work + " && " + directory.kesta_as_nobody() + " > " + outputs +
                                "/console.nobody"}),
              0);
    const std::string copy = model_copy(log);
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    EXPECT_TRUE(*backup == copy) << "the backup holds "
                                 << static_cast<double>(backup->size()) /
                                        static_cast<double>(copy.size())
                                 << " copies of the log";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

// Two directories, each with its own log, whose backups are hard links of
// one file, and a run started in each at once.
class shared_backup {
public:
    shared_backup() : second_(directory_.work().parent_path() / "second") {
        std::filesystem::create_directory(second_);
        directory_.write(source_log, first_log_);
        directory_.write(backup_file, earlier);
        std::filesystem::create_hard_link(directory_.path(backup_file), second_ / backup_file);
        std::ofstream out(second_ / source_log, std::ios::binary);
        out << second_log_;
    }

    // Runs both; tracer goes before the first run's kesta.
    [[nodiscard]] int run_both(const std::string& tracer = "") const {
        const std::string outputs = quoted(directory_.work().parent_path().string());
        return run_together({"cd " + quoted(directory_.work().string()) + " && " + tracer + " " +
                                 run_support::kesta_command() + " > " + outputs + "/console.first",
                             run_in(second_) + " > " + outputs + "/console.second"});
    }

    static inline const std::string earlier = "earlier backup\r\n";
    const scratch directory_;
    const std::filesystem::path second_;
    const std::string first_log_ = run_support::concurrent_log();
    const std::string second_log_ = other_log();
};

TEST(runs_sharing_a_backup, two_directories_with_one_backup_file_take_turns) {
    const shared_backup shared;
    ASSERT_EQ(shared.run_both(), 0);
    const auto backup = shared.directory_.read(backup_file);
    ASSERT_TRUE(backup.has_value());
    const std::string first_copy = model_copy(shared.first_log_);
    const std::string second_copy = model_copy(shared.second_log_);
    EXPECT_TRUE(*backup == shared.earlier + first_copy + second_copy ||
                *backup == shared.earlier + second_copy + first_copy)
        << "the two copies are not whole, one after the other";
    EXPECT_EQ(shared.directory_.read(source_log), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(shared.second_ / source_log));
}

// A run whose flush fails takes back only its own copy, never the other
// directory's, whose log is gone.
TEST(runs_sharing_a_backup, a_failed_flush_takes_back_only_its_own_copy) {
    SKIP_UNDER_WINE("under Wine strace meets Wine's system calls, not kesta's");
    const shared_backup shared;
    // The first flush of the backup is that of the copy's note.
    ASSERT_EQ(shared.run_both(shared.directory_.traced(
                  "-P " + quoted(shared.directory_.path(backup_file).string()) +
                  " -e trace=fsync -e inject=fsync:error=EIO:when=2")),
              0);
    ASSERT_TRUE(run_support::was_injected(run_support::file_text(shared.directory_.trace_path())))
        << "no fault was injected";
    EXPECT_TRUE(shared.directory_.read(backup_file) ==
                shared.earlier + model_copy(shared.second_log_))
        << "the backup is not the earlier backup and the second directory's copy";
    EXPECT_TRUE(shared.directory_.read(source_log) == shared.first_log_);
    EXPECT_FALSE(std::filesystem::exists(shared.second_ / source_log));
}

// A guard that a caller puts around a run, as flock(1) does for cron jobs,
// locks the directory or one of the three files; the run must not wait for
// it, since the guard's holder is waiting for the run. A guard on the log
// holds the log open, so the log stays, as with any program that has it open.
class caller_locks : public testing::TestWithParam<std::string> {};

TEST_P(caller_locks, do_not_hold_up_a_run) {
    const std::string& locked = GetParam();
    scratch directory;
    directory.write(source_log, "log\r\n");
    if (locked == backup_file) directory.write(backup_file, "earlier\r\n");
    // Wine's sharing rules do not see a Linux process that holds the log.
    const bool log_held = locked == source_log && !run_support::under_wine();
    const auto run = directory.run("timeout 60 flock " + quoted(locked));
    EXPECT_EQ(run.exit_status, 0) << "under flock " << locked << ": 124 means it hung";
    EXPECT_EQ(run.console, log_held ? expected::console(expected::backed_up + expected::not_removed)
                                    : expected::successful_run)
        << "under flock " << locked;
    EXPECT_EQ(directory.read(source_log),
              log_held ? std::optional<std::string>("log\r\n") : std::nullopt)
        << "under flock " << locked;
    EXPECT_EQ(directory.read(backup_file),
              std::string(locked == backup_file ? "earlier\r\n" : "") + "log\r\n")
        << "under flock " << locked;
}

INSTANTIATE_TEST_SUITE_P(locked, caller_locks,
                         testing::Values(std::string("."), report, backup_file, source_log),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "." ? std::string("the_directory")
                                                      : case_name(info.param);
                         });

}  // namespace
