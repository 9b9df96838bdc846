// Runs that reach one directory by two names take turns: through a
// symbolic link, a bind mount, a drive letter or a short name. Started
// together on large logs, they leave the log's text exactly once and in one
// piece.
#include <gtest/gtest.h>

#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::run_in;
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

}  // namespace
