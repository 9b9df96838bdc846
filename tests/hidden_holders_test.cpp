// Holders of a log that no descriptor table of their process shows, where
// the run gets no lease on the log (a ramfs here): a shared mapping whose
// descriptor is closed, an io_uring's registered file (its ring kept by
// its descriptor, or by a mapping of it alone), a thread with a
// descriptor table of its own, a process whose directory in /proc a mount
// covers; and on an overlay, where the run holds a lease, a program holding
// the upper layer's file. The run keeps the log while any of them holds it,
// and once it has let go the next run copies what is left and deletes it.
// Among many processes the look shares them out among threads, and a holder
// that a thread other than the first finds keeps the log as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::first_numbers;
using run_support::numbered_lines;
using run_support::quoted;
using run_support::scratch;
using namespace run_support::file_names;

// The run that met the holder kept the log, whole, and the next one, with
// the holder gone, backs every line of it up once.
void expect_kept_then_backed_up(scratch& directory, const run_support::run_result& held,
                                const std::string& examinable) {
    EXPECT_EQ(held.console, expected::kept_console) << held.errors;
    const auto log = directory.read(source_log);
    ASSERT_TRUE(log) << "the log was deleted under its holder";
    const int line_count = static_cast<int>(numbered_lines(*log).size());
    EXPECT_EQ(numbered_lines(*log), first_numbers(line_count));

    const auto last = directory.run(examinable);
    EXPECT_EQ(last.console, expected::successful_run) << last.errors;
    EXPECT_EQ(numbered_lines(directory.read(backup_file).value_or("")), first_numbers(line_count))
        << "a line is missing from the backup, or copied twice";
    EXPECT_EQ(directory.names(), (std::vector<std::string>{backup_file, report}));
}

// Where the holder writes, and how it tells the test that it holds the log
// and learns that it is to let go.
struct holder_files {
    std::filesystem::path log;
    std::filesystem::path ready;
    std::filesystem::path stop;
};

// Appends numbered lines to the log through descriptor fd every 5 ms, the
// first before it says it is ready, until it is told to stop; how many.
int write_lines(int fd, const holder_files& files) {
    int line = 0;
    for (; line < 4000 && (line < 20 || !std::filesystem::exists(files.stop)); ++line) {
        const std::string text = "line " + std::to_string(line) + "\n";
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(3);
        if (line == 0) std::ofstream(files.ready).put('\n');
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return line;
}

void wait_for_stop(const holder_files& files) {
    for (int wait = 0; wait < 6000 && !std::filesystem::exists(files.stop); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Whether the holder says it holds the log within ten seconds.
bool wait_until_ready(const holder_files& files) {
    for (int wait = 0; wait < 1000 && !std::filesystem::exists(files.ready); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(files.ready);
}

// A shared, writable mapping of the log, its descriptor closed at once: it
// writes nothing, but could at any moment.
[[noreturn]] void hold_by_mapping(const holder_files& files) {
    const int fd = open(files.log.c_str(), O_RDWR);
    if (fd == -1) _exit(2);
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED || close(fd) != 0) _exit(2);
    std::ofstream(files.ready).put('\n');
    wait_for_stop(files);
    _exit(munmap(mapped, 4096) == 0 ? 0 : 4);
}

// A thread that gives itself a descriptor table of its own and writes
// through it, while the first thread, whose table /proc/PID/fd shows, holds
// nothing and waits.
[[noreturn]] void hold_in_a_table_of_its_own(const holder_files& files) {
    std::thread writer([&files] {
        if (unshare(CLONE_FILES) != 0) _exit(2);
        const int fd = open(files.log.c_str(), O_WRONLY | O_APPEND);
        if (fd == -1) _exit(2);
        (void)write_lines(fd, files);
    });
    writer.join();
    _exit(0);
}

// An ordinary writer, which a mount over its /proc/PID hides.
[[noreturn]] void hold_plainly(const holder_files& files) {
    const int fd = open(files.log.c_str(), O_WRONLY | O_APPEND);
    if (fd == -1) _exit(2);
    (void)write_lines(fd, files);
    _exit(0);
}

long uring_setup(unsigned entries, io_uring_params* parameters) {
    return syscall(__NR_io_uring_setup, entries, parameters);
}

// Why io_uring cannot be used here, or "".
std::string why_no_io_uring() {
    io_uring_params parameters{};
    const long ring = uring_setup(1, &parameters);
    if (ring < 0)
        return std::string("io_uring_setup fails here (") + std::strerror(errno) +
               "; kernel.io_uring_disabled, or a kernel without it)";
    close(static_cast<int>(ring));
    return "";
}

// An io_uring with the log among its registered files, the log's own
// descriptor closed: the ring alone holds it.
[[noreturn]] void hold_by_io_uring(const holder_files& files) {
    io_uring_params parameters{};
    const long ring = uring_setup(4, &parameters);
    const int fd = open(files.log.c_str(), O_WRONLY | O_APPEND);
    if (ring < 0 || fd == -1) _exit(2);
    if (syscall(__NR_io_uring_register, static_cast<int>(ring), IORING_REGISTER_FILES, &fd, 1) !=
            0 ||
        close(fd) != 0)
        _exit(2);
    std::ofstream(files.ready).put('\n');
    wait_for_stop(files);
    _exit(close(static_cast<int>(ring)) == 0 ? 0 : 4);
}

// The same ring, its own descriptor closed as well once its submission
// ring is mapped: the mapping alone keeps the ring, and with it the log.
[[noreturn]] void hold_by_a_mapped_io_uring(const holder_files& files) {
    io_uring_params parameters{};
    const long ring = uring_setup(4, &parameters);
    const int fd = open(files.log.c_str(), O_WRONLY | O_APPEND);
    if (ring < 0 || fd == -1) _exit(2);
    const std::size_t length = parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned);
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(ring),
                        IORING_OFF_SQ_RING);
    if (mapped == MAP_FAILED ||
        syscall(__NR_io_uring_register, static_cast<int>(ring), IORING_REGISTER_FILES, &fd, 1) !=
            0 ||
        close(fd) != 0 || close(static_cast<int>(ring)) != 0)
        _exit(2);
    std::ofstream(files.ready).put('\n');
    wait_for_stop(files);
    _exit(munmap(mapped, length) == 0 ? 0 : 4);
}

enum class holder_kind { mapping, io_uring, mapped_io_uring, own_table, behind_a_mount };

std::string case_name(const ::testing::TestParamInfo<holder_kind>& info) {
    switch (info.param) {
        case holder_kind::mapping:
            return "a_shared_mapping_without_its_descriptor";
        case holder_kind::io_uring:
            return "an_io_uring_registered_file_without_its_descriptor";
        case holder_kind::mapped_io_uring:
            return "an_io_uring_registered_file_with_only_the_ring_mapped";
        case holder_kind::own_table:
            return "a_thread_with_a_descriptor_table_of_its_own";
        case holder_kind::behind_a_mount:
            return "a_process_behind_a_mount_over_its_proc_directory";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& out, holder_kind kind) {
    return out << case_name(::testing::TestParamInfo<holder_kind>(kind, 0));
}

// Whether the work directory grants this process no lease, so that the
// look decides.
bool no_lease_in(const scratch& directory) { return !run_support::leases_work_in(directory); }

class unseen_in_descriptor_tables : public ::testing::TestWithParam<holder_kind> {};

TEST_P(unseen_in_descriptor_tables, keep_the_log_until_they_let_go) {
    SKIP_UNDER_WINE("the holders are Linux processes, which Wine's sharing rules do not see");
    const holder_kind kind = GetParam();
    if (kind == holder_kind::io_uring || kind == holder_kind::mapped_io_uring)
        if (const std::string why = why_no_io_uring(); !why.empty()) GTEST_SKIP() << why;
    if (kind == holder_kind::behind_a_mount && run_support::shell("command -v unshare >/dev/null"))
        GTEST_SKIP() << "needs unshare (util-linux)";
    scratch directory;
    MOUNT_RAMFS_OR_SKIP(directory);
    if (!no_lease_in(directory)) GTEST_SKIP() << "this kernel grants leases on a ramfs";
    const bool writes = kind == holder_kind::own_table || kind == holder_kind::behind_a_mount;
    directory.write(source_log, writes ? "" : "line 0\n");
    const std::filesystem::path beside = directory.work().parent_path();
    const holder_files files{directory.path(source_log), beside / "holder.ready",
                             beside / "holder.stop"};
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) {
        switch (kind) {
            case holder_kind::mapping:
                hold_by_mapping(files);
            case holder_kind::io_uring:
                hold_by_io_uring(files);
            case holder_kind::mapped_io_uring:
                hold_by_a_mapped_io_uring(files);
            case holder_kind::own_table:
                hold_in_a_table_of_its_own(files);
            case holder_kind::behind_a_mount:
                hold_plainly(files);
        }
        _exit(5);
    }
    const bool started = wait_until_ready(files);
    const std::string examinable = directory.with_every_process_examinable();
    std::string hiding;
    if (kind == holder_kind::behind_a_mount) {
        std::filesystem::create_directories(beside / "cover");
        hiding = "unshare --mount --propagation private sh -c " +
                 quoted("mount --bind " + quoted((beside / "cover").string()) + " /proc/" +
                        std::to_string(holder) + " && exec env \"$@\"") +
                 " sh ";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto held = directory.run(started ? hiding + examinable : "");
    std::ofstream(files.stop).put('\n');
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(started) << "the holder did not start";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_kept_then_backed_up(directory, held, examinable);
}

INSTANTIATE_TEST_SUITE_P(hidden_holders, unseen_in_descriptor_tables,
                         ::testing::Values(holder_kind::mapping, holder_kind::io_uring,
                                           holder_kind::mapped_io_uring, holder_kind::own_table,
                                           holder_kind::behind_a_mount),
                         case_name);

// Idle processes, which the look has to examine like any other, killed
// when it goes.
class idle_processes {
public:
    idle_processes() = default;
    idle_processes(const idle_processes&) = delete;
    idle_processes& operator=(const idle_processes&) = delete;
    ~idle_processes() {
        for (const pid_t pid : pids_) kill(pid, SIGKILL);
        for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    // Starts count more; false where one cannot be started.
    bool start(int count) {
        for (int started = 0; started < count; ++started) {
            const pid_t pid = fork();
            if (pid == -1) return false;
            if (pid == 0)
                for (;;) pause();
            pids_.push_back(pid);
        }
        return true;
    }

private:
    std::vector<pid_t> pids_;
};

// The thread of a traced run that opened process pid's directory in /proc,
// and the run's first thread (the one that opened anything first).
struct examiners {
    std::optional<std::string> of_the_process;
    std::string first;
    std::string trace;
};

examiners examiners_in(const std::string& trace, pid_t pid) {
    examiners found;
    const std::string opened = ", \"" + std::to_string(pid) + "\", O_RDONLY";
    for (const std::string& line : run_support::lines_of(trace)) {
        const std::string thread = line.substr(0, line.find(' '));
        if (found.first.empty()) found.first = thread;
        if (line.find("openat(") != std::string::npos && line.find(opened) != std::string::npos)
            found.of_the_process = thread;
    }
    return found;
}

// Runs kesta, traced with options, on a ramfs whose log a shared mapping
// holds, the holder started at place among a thousand idle processes; the
// threads that examined it, found in the trace (which must show openat).
// The run kept the log, and the next one, the holder gone, backed it up.
examiners run_among_idle_processes(int place, const std::string& options) {
    scratch directory;
    if (!directory.mount_ramfs()) {
        ADD_FAILURE() << "a ramfs could not be mounted";
        return {};
    }
    directory.write(source_log, "line 0\n");
    const std::filesystem::path beside = directory.work().parent_path();
    const holder_files files{directory.path(source_log), beside / "holder.ready",
                             beside / "holder.stop"};
    idle_processes idle;
    EXPECT_TRUE(idle.start(place)) << std::strerror(errno);
    const pid_t holder = fork();
    if (holder == 0) hold_by_mapping(files);
    EXPECT_NE(holder, -1);
    EXPECT_TRUE(idle.start(1000 - place)) << std::strerror(errno);
    const bool started = wait_until_ready(files);
    const std::string examinable = directory.with_every_process_examinable();
    const auto held = directory.run(started ? examinable + " " + directory.traced(options) : "");
    std::ofstream(files.stop).put('\n');
    int status = 0;
    if (holder == -1 || waitpid(holder, &status, 0) != holder) return {};
    EXPECT_TRUE(started) << "the holder did not start";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    expect_kept_then_backed_up(directory, held, examinable);
    examiners seen = examiners_in(held.trace, holder);
    EXPECT_TRUE(seen.of_the_process) << "the look did not open the holder's directory\n"
                                     << held.trace.substr(0, 4000);
    seen.trace = held.trace;
    return seen;
}

// Why the look among many processes cannot be watched on threads of its
// own here, or "".
std::string why_the_look_has_no_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return "with one CPU to use the look starts no thread";
    const scratch probe;
    if (!probe.mount_ramfs()) return "cannot mount a ramfs here (needs root)";
    if (!no_lease_in(probe)) return "this kernel grants leases on a ramfs";
    return "";
}

// Among a thousand idle processes the look runs on several threads, each
// taking the next process as it is done with one. Whichever thread meets the
// holder, the log stays. Each trial puts the holder at a place of its own
// among the idle ones, until one has shown a thread besides the first
// finding it.
TEST(hidden_holders, among_many_processes_are_found_by_whichever_thread_meets_them) {
    SKIP_UNDER_WINE("the holder is a Linux process, which Wine's sharing rules do not see");
    if (const std::string why = why_the_look_has_no_threads(); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 random(2026);
    bool met_by_another_thread = false;
    for (int trial = 0; trial < 8 && !met_by_another_thread && !HasFailure(); ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const examiners seen = run_among_idle_processes(
            std::uniform_int_distribution<int>(100, 900)(random), "-e trace=openat");
        met_by_another_thread = seen.of_the_process && *seen.of_the_process != seen.first;
    }
    EXPECT_TRUE(met_by_another_thread)
        << "in every trial the run's first thread examined the holder, so no other thread's "
           "finding was tried";
}

// Where no thread can be started for the look, the run's first thread
// examines every process itself, and the holder still keeps the log.
TEST(hidden_holders, among_many_processes_are_found_where_no_thread_can_be_started) {
    SKIP_UNDER_WINE("the holder is a Linux process, which Wine's sharing rules do not see");
    if (const std::string why = why_the_look_has_no_threads(); !why.empty()) GTEST_SKIP() << why;
    const examiners seen = run_among_idle_processes(
        700, "-e trace=openat,clone,clone3 -e inject=clone,clone3:error=EAGAIN");
    EXPECT_TRUE(run_support::was_injected(seen.trace));
    EXPECT_EQ(seen.of_the_process.value_or(""), seen.first)
        << "a thread the run could not start examined the holder";
}

// On an overlay the run holds a lease, which keeps away every program that
// opens the log through the overlay; a program outside it, holding the log's
// file in the upper layer, it does not. The look finds that one.
TEST(hidden_holders, of_an_overlays_upper_file_keep_its_log_under_a_lease) {
    SKIP_UNDER_WINE("the holder is a Linux process, which Wine's sharing rules do not see");
    scratch directory;
    const std::filesystem::path beside = directory.work().parent_path();
    for (const char* layer : {"lower", "upper", "overlay.work"})
        std::filesystem::create_directories(beside / layer);
    if (geteuid() != 0 || !run_support::in_a_mount_namespace_of_its_own())
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    const std::string options = "lowerdir=" + (beside / "lower").string() +
                                ",upperdir=" + (beside / "upper").string() +
                                ",workdir=" + (beside / "overlay.work").string();
    if (mount("overlay", directory.work().c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
    run_support::undo_list undo;
    undo.add("umount " + quoted(directory.work().string()));
    directory.write(source_log, "");
    const holder_files files{beside / "upper" / source_log, beside / "holder.ready",
                             beside / "holder.stop"};
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0) hold_plainly(files);
    const bool started = wait_until_ready(files);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::string examinable = directory.with_every_process_examinable();
    const auto held = directory.run(examinable + " " + directory.traced("-e trace=fcntl"));
    std::ofstream(files.stop).put('\n');
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(started) << "the holder did not start";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(run_support::find_call(run_support::lines_of(held.trace), 0, "fcntl",
                                       {"F_SETLEASE, F_WRLCK)", "= 0"}))
        << "no lease was granted on the overlay, so the look alone decided\n"
        << held.trace;
    expect_kept_then_backed_up(directory, held, examinable);
}

}  // namespace
