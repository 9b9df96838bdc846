// A program whose open found the log just before its deletion breaks the
// log's lease only once it runs again, which behind an on-access scanner
// may be a tenth of a second later: where the log was written lately, the
// run waits that long after the deletion before it asks whether the lease
// was broken, so that what such a program writes into the deleted file
// still reaches the backup. A log left alone for longer is deleted with no
// wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "run_support.hpp"

namespace {

using namespace run_support::file_names;

// Whether /proc/locks shows a write lease on the inode, and whether it is
// being broken.
enum class lease_seen { none, active, breaking };

lease_seen lease_on(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string wanted = ":";
    wanted += std::to_string(inode);
    wanted += ' ';
    for (std::string line; std::getline(locks, line);) {
        if (line.find("LEASE") == std::string::npos || line.find(wanted) == std::string::npos)
            continue;
        return line.find("ACTIVE") != std::string::npos ? lease_seen::active : lease_seen::breaking;
    }
    return lease_seen::none;
}

void answer(int group, int event_fd, unsigned int verdict) {
    fanotify_response response{event_fd, verdict};
    (void)!write(group, &response, sizeof response);
    close(event_fd);
}

// What the listener saw, for the test to check once the run is over.
struct listening {
    bool opener_held = false;
    lease_seen lease_while_held = lease_seen::none;
    bool deletion_seen = false;
};

// Lets every open of the log through at once while no lease is held on it;
// an open that comes while the run holds the log's lease is the opener's,
// and the listener leaves it waiting, after its lookup and before the lease,
// until the log's name is gone and delay has passed. Only then is the event
// read, and reading it opens the file for the listener, which breaks the
// lease as the opener's own open would once it ran again: the listener must
// not read it before, or the run would see the break before its deletion.
void listen(int group, int names, int stop, ino_t inode, std::chrono::microseconds delay,
            listening& seen) {
    std::vector<char> buffer(8192);
    bool reading_events = true;
    for (;;) {
        pollfd waiting[] = {{stop, POLLIN, 0}, {names, POLLIN, 0}, {group, POLLIN, 0}};
        if (poll(waiting, reading_events ? 3 : 2, 10'000) <= 0 ||
            (waiting[0].revents & POLLIN) != 0)
            break;
        if ((waiting[1].revents & POLLIN) != 0) {
            const ssize_t length = read(names, buffer.data(), buffer.size());
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && event->len > 0 &&
                    std::string(event->name) == source_log)
                    seen.deletion_seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (seen.deletion_seen && !reading_events) {
                std::this_thread::sleep_for(delay);
                reading_events = true;
            }
            continue;
        }
        if (!reading_events || (waiting[2].revents & POLLIN) == 0) continue;
        if (!seen.deletion_seen) {
            if (const lease_seen lease = lease_on(inode); lease != lease_seen::none) {
                seen.opener_held = true;
                seen.lease_while_held = lease;
                reading_events = false;
                continue;
            }
        }
        const ssize_t length = read(group, buffer.data(), buffer.size());
        for (ssize_t at = 0; at < length;) {
            const auto* event =
                reinterpret_cast<const fanotify_event_metadata*>(buffer.data() + at);
            at += event->event_len;
            if (event->fd >= 0) answer(group, event->fd, FAN_ALLOW);
        }
    }
}

// Why a fanotify permission listener cannot be had here, or "".
std::string why_no_permission_listener() {
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (group == -1)
        return std::string("fanotify permission events are not available here: ") +
               std::strerror(errno);
    close(group);
    return "";
}

// The run is held by strace in its read of the log under the lease, and
// meanwhile an opener starts that the listener holds between its lookup of
// the log and the lease; the opener is let go only after the log's name is
// gone, up to a tenth of a second later: the line it writes into the
// deleted file is in the backup, every time.
TEST(late_opener, is_waited_for_after_the_deletion) {
    SKIP_UNDER_WINE("kesta.exe takes no lease");
    if (const std::string why = why_no_permission_listener(); !why.empty()) GTEST_SKIP() << why;
    const std::string log = "log line\r\n";
    run_support::scratch reference;
    if (!run_support::leases_work_in(reference))
        GTEST_SKIP() << "this file system grants no write lease";
    reference.write(source_log, log);
    const auto clean = reference.run(reference.traced(
        "-P " + run_support::quoted(source_log) + " -P " +
        run_support::quoted(reference.path(source_log).string()) + " -e trace=pread64,fcntl"));
    const int read_under_the_lease =
        run_support::occurrence_of(clean.trace, "pread64", "pread64", "F_SETLEASE, F_WRLCK");
    ASSERT_GT(read_under_the_lease, 0) << clean.trace;

    const auto seed = static_cast<unsigned int>(::testing::UnitTest::GetInstance()->random_seed());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delays(0, 100'000);
    for (int attempt = 1; attempt <= 8; ++attempt) {
        const std::chrono::microseconds delay(delays(random));
        SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed), attempt " +
                     std::to_string(attempt) + ", opener let go " + std::to_string(delay.count()) +
                     " us after the deletion");
        run_support::scratch directory;
        directory.write(source_log, log);
        struct stat log_status {};
        ASSERT_EQ(stat(directory.path(source_log).c_str(), &log_status), 0);
        const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        ASSERT_NE(group, -1) << std::strerror(errno);
        ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                                directory.path(source_log).c_str()),
                  0)
            << std::strerror(errno);
        const int names = inotify_init1(IN_CLOEXEC);
        ASSERT_NE(names, -1);
        ASSERT_NE(inotify_add_watch(names, directory.work().c_str(), IN_DELETE | IN_MOVED_FROM),
                  -1);
        int stop[2];
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        listening seen;
        std::thread listener(listen, group, names, stop[0], log_status.st_ino, delay,
                             std::ref(seen));
        const std::string held_read =
            directory.traced("--seccomp-bpf -P " + run_support::quoted(source_log) + " -P " +
                             run_support::quoted(directory.path(source_log).string()) +
                             " -e trace=pread64 -e inject=pread64:delay_enter=300000:when=" +
                             std::to_string(read_under_the_lease));
        const auto run = directory.run(
            held_read + " bash -c " +
            run_support::quoted("(sleep 0.1; printf 'late line\\r\\n' >> QM.LOG) & exec \"$@\"") +
            " kesta");
        (void)!write(stop[1], "x", 1);
        listener.join();
        close(group);
        close(names);
        close(stop[0]);
        close(stop[1]);
        ASSERT_TRUE(run_support::was_delayed(run.trace));
        ASSERT_TRUE(seen.opener_held) << "no opener was held while the run held the log";
        ASSERT_EQ(seen.lease_while_held, lease_seen::active)
            << "the opener was held after it broke the lease, not before";
        ASSERT_TRUE(seen.deletion_seen) << run.console << run.errors;
        EXPECT_EQ(run.console, expected::successful_run);
        EXPECT_EQ(directory.read(source_log), std::nullopt);
        EXPECT_EQ(directory.read(backup_file), log + "late line\r\n")
            << "the opener's line went into the deleted log";
        if (HasFailure()) break;
    }
}

// Whether the run paused between the log's rename and its question about
// the lease: it waits only for a log written lately, or one whose time lies
// ahead of the clock; a log left alone for an hour is deleted at once.
TEST(late_opener, is_waited_for_only_where_the_log_was_written_lately) {
    SKIP_UNDER_WINE("kesta.exe takes no lease");
    struct case_of_log_time {
        std::string what;
        std::string touch;
        bool paused;
    };
    const std::vector<case_of_log_time> cases = {
        {"written just now", "", true},
        {"left alone for an hour", "1 hour ago", false},
        {"dated an hour ahead of the clock", "1 hour", true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        run_support::scratch directory;
        if (!run_support::leases_work_in(directory))
            GTEST_SKIP() << "this file system grants no write lease";
        directory.write(source_log, "log line\r\n");
        if (!each.touch.empty()) {
            ASSERT_EQ(run_support::shell("touch -d " + run_support::quoted(each.touch) + " " +
                                         run_support::quoted(directory.path(source_log).string())),
                      0);
        }
        const auto run =
            directory.run(directory.traced("-e trace=renameat2,clock_nanosleep,fcntl"));
        EXPECT_EQ(run.console, expected::successful_run);
        const std::vector<std::string> lines = run_support::lines_of(run.trace);
        const auto renamed = run_support::find_call(lines, 0, "renameat2", {"\"QM.LOG\"", "= 0"});
        ASSERT_TRUE(renamed) << run.trace;
        const auto asked = run_support::find_call(lines, *renamed, "fcntl", {"F_GETLEASE"});
        ASSERT_TRUE(asked) << run.trace;
        const auto pause = run_support::find_call(lines, *renamed, "clock_nanosleep");
        EXPECT_EQ(pause && *pause < *asked, each.paused) << run.trace;
    }
}

// Answers each permission event after a delay of its own, 20 to 100 ms, as
// an on-access scanner does, until stop is readable; then answers the rest.
void scan(int group, int stop, unsigned int seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delays(20, 100);
    using clock = std::chrono::steady_clock;
    std::vector<std::pair<clock::time_point, int>> pending;
    std::vector<char> buffer(8192);
    for (bool stopping = false; !stopping || !pending.empty();) {
        const auto now = clock::now();
        std::sort(pending.begin(), pending.end());
        while (!pending.empty() && (stopping || pending.front().first <= now)) {
            answer(group, pending.front().second, FAN_ALLOW);
            pending.erase(pending.begin());
        }
        if (stopping) continue;
        int timeout = 1000;
        if (!pending.empty())
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(pending.front().first - now).count());
        pollfd waiting[] = {{stop, POLLIN, 0}, {group, POLLIN, 0}};
        if (poll(waiting, 2, std::max(timeout, 0)) < 0) break;
        if ((waiting[0].revents & POLLIN) != 0) stopping = true;
        if ((waiting[1].revents & POLLIN) == 0) continue;
        const ssize_t length = read(group, buffer.data(), buffer.size());
        for (ssize_t at = 0; at < length;) {
            const auto* event =
                reinterpret_cast<const fanotify_event_metadata*>(buffer.data() + at);
            at += event->event_len;
            if (event->fd >= 0)
                pending.emplace_back(clock::now() + std::chrono::milliseconds(delays(random)),
                                     event->fd);
        }
    }
}

// A logger opens the log for each line, appends it and closes it, behind a
// scanner that holds every open in the directory for 20 to 100 ms, while
// 150 runs go by; then one last run. Every line it wrote is once in the
// backup or the log.
TEST(late_opener, behind_a_scanner_loses_no_line_through_150_runs) {
    SKIP_UNDER_WINE("kesta.exe takes no lease");
    if (const std::string why = why_no_permission_listener(); !why.empty()) GTEST_SKIP() << why;
    run_support::scratch directory;
    directory.write(source_log, "");
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    ASSERT_NE(group, -1) << std::strerror(errno);
    ASSERT_EQ(fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            directory.work().c_str()),
              0)
        << std::strerror(errno);
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    const auto seed = static_cast<unsigned int>(::testing::UnitTest::GetInstance()->random_seed());
    SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed)");
    std::thread scanner(scan, group, stop[0], seed);
    const std::string script =
        "cd " + run_support::quoted(directory.work().string()) +
        " || exit 2; { i=0; while [ ! -e ../stop ]; do echo \"line $i\" >> QM.LOG; i=$((i+1)); "
        "sleep 0.002; done; echo $i > ../logger.count; } & logger=$!; "
        "for run in $(seq 150); do " +
        run_support::kesta_command() + " > /dev/null 2>&1; done; touch ../stop; wait $logger; " +
        run_support::kesta_command() + " > /dev/null 2>&1";
    const int status = run_support::shell("timeout 280 bash -c " + run_support::quoted(script));
    (void)!write(stop[1], "x", 1);
    scanner.join();
    close(group);
    close(stop[0]);
    close(stop[1]);
    ASSERT_EQ(status, 0);
    const int count =
        std::stoi(run_support::file_text(directory.work().parent_path() / "logger.count"));
    ASSERT_GT(count, 150) << "the logger hardly wrote";
    const std::string everything =
        directory.read(backup_file).value_or("") + directory.read(source_log).value_or("");
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (const int number : run_support::numbered_lines(everything))
        if (number >= 0 && number < count) ++seen[static_cast<std::size_t>(number)];
    const auto lost = std::count(seen.begin(), seen.end(), 0);
    const auto twice = std::count_if(seen.begin(), seen.end(), [](int times) { return times > 1; });
    EXPECT_EQ(lost, 0) << "lines lost of " << count;
    EXPECT_EQ(twice, 0) << "lines twice of " << count;
}

}  // namespace
