// One directory reached by two names, here a second drive letter that Wine
// maps to it, is still one directory: two runs started at once, one through
// each name, take turns, and the log is copied once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// The Windows path of a file under /, through Wine's drive Z:.
std::string through_drive_z(const std::string& unix_path) {
    std::string path = "Z:" + unix_path;
    for (char& character : path)
        if (character == '/') character = '\\';
    return path;
}

// A log of numbered lines, some 30 MB, so that two runs started together
// are both at work before either has copied it.
std::string numbered_log() { return run_support::log_of_size(30'000'000, "line ", "\r\n"); }

// The text of a file of a process in /proc, as far as it could be read: a
// process that ends meanwhile fails the read (ESRCH), which a stream would
// throw for.
std::string process_file_text(const std::filesystem::path& file) {
    std::string text;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return text;
    std::array<char, 4096> buffer{};
    for (int reads = 0; reads < 1024; ++reads) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(fd);
    return text;
}

// The process, other than the helper, whose environment holds mark and
// whose command line names kesta.exe, once there is one; -1 if none comes
// within the wait.
pid_t process_marked(const std::string& mark, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Processes come and go while /proc is read: a failed step ends
        // this pass, and the next one begins.
        std::error_code failure;
        for (std::filesystem::directory_iterator entry("/proc", failure), end;
             !failure && entry != end; entry.increment(failure)) {
            const std::string name = entry->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string command = process_file_text(entry->path() / "cmdline");
            if (command.find("kesta.exe") == std::string::npos ||
                command.find("windows_helper") != std::string::npos)
                continue;
            const std::string environment = process_file_text(entry->path() / "environ");
            if (environment.find(mark + '\0') != std::string::npos ||
                (environment.size() >= mark.size() &&
                 environment.compare(environment.size() - mark.size(), mark.size(), mark) == 0))
                return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// The runs are started by the helper, each in its own name of the
// directory: the new drive's root, and the directory's path under Z:.
TEST(directory_by_two_names, leaves_one_copy) {
    const std::string helper = run_support::windows_helper_command();
    if (helper.empty())
        GTEST_SKIP() << "the runs are started by a Windows helper, built and run only beside "
                        "kesta.exe under Wine";
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') GTEST_SKIP() << "no Wine prefix is named";
    const std::filesystem::path drives = std::filesystem::path(prefix) / "dosdevices";
    std::error_code failure;
    if (std::filesystem::read_symlink(drives / "z:", failure) != "/")
        GTEST_SKIP() << "Wine's drive Z: is not the root directory here";
    std::string letter;
    for (char candidate = 'k'; candidate <= 'y' && letter.empty(); ++candidate) {
        const std::filesystem::path drive = drives / (std::string(1, candidate) + ":");
        if (!std::filesystem::exists(std::filesystem::symlink_status(drive)))
            letter = std::string(1, candidate);
    }
    if (letter.empty()) GTEST_SKIP() << "no drive letter is free in the Wine prefix";

    const std::string log = numbered_log();
    const int line_count = static_cast<int>(run_support::numbered_lines(log).size());
    const std::string kesta = through_drive_z(KESTA_BINARY);
    int missed = 0;
    for (int attempt = 1; attempt <= 5 && attempt - missed <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        scratch directory;
        const std::filesystem::path drive = drives / (letter + ":");
        std::filesystem::create_directory_symlink(directory.work(), drive);
        run_support::undo_list undo;
        undo.add("rm -f " + run_support::quoted(drive.string()));
        directory.write(source_log, log);
        const std::string names[] = {letter + ":\\", through_drive_z(directory.work().string())};
        // The first run is stopped once it has begun to copy, and the second
        // started meanwhile; the first goes on once the second has ended or
        // two seconds have passed.
        const std::string mark = "KESTA_TEST_RUN_MARK=" + directory.work().string();
        const auto run_through = [&](int run) {
            return "cd " + run_support::quoted(directory.work().string()) + " && " + mark + " " +
                   helper + " run_in " + run_support::quoted(names[run]) + " " +
                   run_support::quoted(kesta) + " 0 > ../console." + std::to_string(run);
        };
        int first_status = -1;
        std::jthread first([&] { first_status = run_support::shell(run_through(0)); });
        const pid_t run = process_marked(mark, std::chrono::seconds(60));
        bool stopped = false;
        if (run != -1) {
            const auto copying = [&] {
                std::error_code missing;
                const auto size = std::filesystem::file_size(directory.path(backup_file), missing);
                return !missing && size > 0;
            };
            while (!copying() && kill(run, 0) == 0) {
            }
            stopped = kill(run, SIGSTOP) == 0;
        }
        std::error_code missing;
        const bool log_stayed =
            stopped && std::filesystem::exists(directory.path(source_log), missing);
        int second_status = -1;
        if (log_stayed) {
            std::jthread second([&] { second_status = run_support::shell(run_through(1)); });
            std::this_thread::sleep_for(std::chrono::seconds(2));
            kill(run, SIGCONT);
            second.join();
        } else if (stopped) {
            kill(run, SIGCONT);
        }
        first.join();
        ASSERT_NE(run, -1) << "the first run's process was not found";
        if (!log_stayed) {
            ++missed;
            continue;
        }
        ASSERT_EQ(first_status, 0);
        ASSERT_EQ(second_status, 0);
        const std::filesystem::path beside = directory.work().parent_path();
        const std::string consoles[] = {run_support::file_text(beside / "console.0"),
                                        run_support::file_text(beside / "console.1")};
        EXPECT_TRUE(consoles[0] == expected::successful_run ||
                    consoles[1] == expected::successful_run)
            << consoles[0] << "\n"
            << consoles[1];
        EXPECT_EQ(directory.read(source_log), std::nullopt);
        const std::vector<int> copied =
            run_support::numbered_lines(directory.read(backup_file).value_or(""));
        EXPECT_EQ(copied.size(), static_cast<std::size_t>(line_count))
            << "the backup holds " << copied.size() << " lines of the log's " << line_count;
        if (HasFailure()) break;
    }
    if (missed == 5) GTEST_SKIP() << "every first run had copied the log before it was stopped";
}

}  // namespace
