// A log held open by a thread of another process is kept, also once that
// process's first thread has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::numbered_lines;
using run_support::scratch;

using namespace run_support::file_names;

// A program whose first thread has ended while another of its threads holds
// the log open shows no descriptors in /proc/PID/fd: the thread's own table
// shows the log, and the log stays.
TEST(threads_holding_a_log, keep_it_after_their_first_thread_has_ended) {
    SKIP_UNDER_WINE(
        "the writer is a Linux process, whose open handle Wine's sharing rules "
        "do not see");
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    directory.write(source_log, "");
    const std::filesystem::path beside = directory.work().parent_path();
    const std::filesystem::path ready = beside / "thread.ready";
    const std::filesystem::path stop = beside / "thread.stop";
    const pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        const int log = open(directory.path(source_log).c_str(), O_WRONLY | O_APPEND);
        if (log == -1) _exit(2);
        std::thread([log, ready, stop] {
            for (int line = 0; line < 4000 && !std::filesystem::exists(stop); ++line) {
                const std::string text = "line " + std::to_string(line) + "\n";
                if (write(log, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    _exit(3);
                if (line == 0) std::ofstream(ready).put('\n');
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            _exit(0);
        }).detach();
        // The first thread alone ends, without unwinding into the test.
        syscall(SYS_exit, 0);
    }
    for (int wait = 0; wait < 1000 && !std::filesystem::exists(ready); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string table = "/proc/" + std::to_string(writer) + "/fd";
    EXPECT_TRUE(std::filesystem::is_empty(table)) << "the writer's first thread still holds "
                                                  << "its descriptors";

    const std::string examinable = directory.with_every_process_examinable();
    const auto held = directory.run(examinable);
    std::ofstream(stop).put('\n');
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(held.console, expected::kept_console);
    const auto log = directory.read(source_log);
    ASSERT_TRUE(log) << "the log was deleted under its writer";
    const int line_count = static_cast<int>(numbered_lines(*log).size());
    EXPECT_EQ(numbered_lines(*log), run_support::first_numbers(line_count));

    const auto last = directory.run(examinable);
    EXPECT_EQ(last.console, expected::successful_run);
    EXPECT_EQ(numbered_lines(directory.read(backup_file).value_or("")),
              run_support::first_numbers(line_count));
}

}  // namespace
