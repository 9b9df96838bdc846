// A program whose open found the log just before its deletion breaks the
// log's lease only once it runs again: the run waits a moment after the
// deletion before it asks whether the lease was broken, so that what such a
// program writes into the deleted file still reaches the backup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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
// gone, some microseconds later each time: the line it writes into the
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
    std::uniform_int_distribution<int> delays(0, 3000);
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

}  // namespace
