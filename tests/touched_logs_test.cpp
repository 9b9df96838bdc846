// How a run judges the note an earlier run left, where the note is true but
// the log was touched since: its time alone changed, or its text, or a
// writer stopped inside its write. The log is copied again only where its
// text changed, so the backup ends up with exactly one copy of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstring>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::scratch;

using namespace run_support::file_names;

// Lines enough that the log's middle lies outside the samples of its ends.
std::string middle_sized_log() {
    std::string lines;
    for (int line = 0; lines.size() < 30'000; ++line)
        lines += "logged line " + std::to_string(line) + "\n";
    return lines;
}

std::int64_t modified_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
}

off_t size_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return status.st_size;
}

// Sets the file's modification time to a moment long past, as a backup
// agent that restores times or a "touch -d" does.
void set_time_long_past(const std::filesystem::path& file) {
    const std::array<timespec, 2> times{timespec{UTIME_OMIT, UTIME_OMIT},
                                        timespec{978'307'200, 123'456'789}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);
}

// The log expected::kept_console open by another program, so that runs copy it and keep it:
// natively a descriptor of this process, under Wine a Windows viewer that
// shares everything.
class held_log {
public:
    explicit held_log(const scratch& directory) : directory_(directory) {
        const std::string helper = run_support::windows_helper_command();
        if (!helper.empty()) {
            const std::string script =
                "cd " + run_support::quoted(directory.work().string()) + " || exit 2; " + helper +
                " viewer QM.LOG ../stop 0 > ../viewer.out & echo $! > ../viewer.pid; " +
                "for try in $(seq 1000); do [ -e ../stop.viewer.ready ] && exit 0; " +
                "kill -0 $! || exit 3; sleep 0.01; done; exit 4";
            started_ = run_support::shell("bash -c " + run_support::quoted(script)) == 0;
            viewer_ = true;
            return;
        }
        descriptor_ = open(directory.path(source_log).c_str(), O_RDWR);
        started_ = descriptor_ != -1;
    }
    ~held_log() { let_go(); }
    held_log(const held_log&) = delete;
    held_log& operator=(const held_log&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    void let_go() {
        if (descriptor_ != -1) close(descriptor_);
        descriptor_ = -1;
        if (viewer_) {
            // The viewer lets the log go once the stop file is there.
            directory_.write("../stop", "");
            std::string pid = directory_.read("../viewer.pid").value_or("");
            while (!pid.empty() && pid.back() == '\n') pid.pop_back();
            (void)run_support::shell("for try in $(seq 500); do kill -0 " + pid +
                                     " 2>/dev/null || exit 0; sleep 0.01; done");
            viewer_ = false;
        }
    }

private:
    const scratch& directory_;
    int descriptor_ = -1;
    bool viewer_ = false;
    bool started_ = false;
};

// What changes in a log that a run copied and expected::kept_console, before the next run,
// and what the backup then holds.
struct touch_case {
    const char* what;
    // Changes the log; gives its text afterwards.
    std::function<std::string(const scratch&, const std::string&)> change;
    // The backup after the next run, given the log's text before and after.
    std::function<std::string(const std::string&, const std::string&)> backup;
};

using table_cases::operator<<;

class touched_logs : public testing::TestWithParam<touch_case> {};

// The note of a finished copy names a log that stays; between two runs the
// log's time changes. A log whose whole text is still what was copied is not
// copied again; one rewritten in place is, and one that grew gets only its
// new text.
TEST_P(touched_logs, are_copied_again_only_where_their_text_changed) {
    const touch_case& each = GetParam();
    scratch directory;
    const std::string log = middle_sized_log();
    directory.write(source_log, log);
    held_log holder(directory);
    ASSERT_TRUE(holder.started()) << "the log could not be held open";

    const auto first = directory.run();
    ASSERT_EQ(first.console, expected::kept_console) << each.what;
    ASSERT_TRUE(directory.read(backup_file) == model_copy(log)) << each.what;

    const std::int64_t before = modified_of(directory.path(source_log));
    const std::string changed = each.change(directory, log);
    ASSERT_NE(modified_of(directory.path(source_log)), before)
        << each.what << ": the log's time did not change";
    ASSERT_EQ(directory.read(source_log), changed) << each.what;

    const auto second = directory.run();
    EXPECT_EQ(second.console, expected::kept_console) << each.what;
    const auto backup = directory.read(backup_file);
    ASSERT_TRUE(backup) << each.what;
    EXPECT_TRUE(*backup == each.backup(log, changed))
        << each.what << ": a backup of " << backup->size() << " bytes for a log of "
        << changed.size();

    holder.let_go();
    const auto last = directory.run();
    EXPECT_EQ(last.console, expected::successful_run) << each.what;
    EXPECT_TRUE(directory.read(backup_file) == each.backup(log, changed)) << each.what;
}

std::vector<touch_case> touch_cases() {
    const auto once = [](const std::string& log, const std::string&) { return model_copy(log); };
    return {
        {"touched with no new text",
         [](const scratch& directory, const std::string& log) {
             set_time_long_past(directory.path(source_log));
             return log;
         },
         once},
        {"its time moved on with no new text",
         [](const scratch& directory, const std::string& log) {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             EXPECT_EQ(utimensat(AT_FDCWD, directory.path(source_log).c_str(), nullptr, 0), 0);
             return log;
         },
         once},
        {"rewritten in the middle to the same length",
         [](const scratch& directory, const std::string& log) {
             std::string rewritten = log;
             const std::size_t middle = log.size() / 2;
             rewritten.replace(middle, 8, "REWRITE!");
             directory.write(source_log, rewritten);
             return rewritten;
         },
         [](const std::string& log, const std::string& rewritten) {
             return model_copy(log) + model_copy(rewritten);
         }},
        {"touched, then a line appended",
         [](const scratch& directory, const std::string& log) {
             set_time_long_past(directory.path(source_log));
             directory.write(source_log, log + "appended\n");
             return log + "appended\n";
         },
         [](const std::string& log, const std::string&) {
             return model_copy(log) + "appended\r\n";
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(logs, touched_logs, testing::ValuesIn(touch_cases()), named_by_what());

// A writer stopped inside write(), as a logger is while the page it writes
// from is brought in: the kernel has set the log's new time, but the log has
// not grown yet. The page here is one that userfaultfd holds back until the
// test lets it in.
class stopped_write {
public:
    stopped_write() {
        faults_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
        if (faults_ == -1) return;
        uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
        if (ioctl(faults_, UFFDIO_API, &api) != 0) return;
        page_size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* page =
            mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;
        page_ = static_cast<char*>(page);
        uffdio_register registration{
            .range = {.start = reinterpret_cast<std::uint64_t>(page_), .len = page_size_},
            .mode = UFFDIO_REGISTER_MODE_MISSING,
            .ioctls = 0};
        ready_ = ioctl(faults_, UFFDIO_REGISTER, &registration) == 0;
    }
    ~stopped_write() {
        let_in("");
        if (page_ != nullptr) munmap(page_, page_size_);
        if (faults_ != -1) close(faults_);
    }
    stopped_write(const stopped_write&) = delete;
    stopped_write& operator=(const stopped_write&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }

    // Starts writing the page's first size bytes to descriptor.
    void start(int descriptor, std::size_t size) {
        writer_ =
            std::thread([this, descriptor, size]() { written_ = write(descriptor, page_, size); });
    }

    // Lets the page in, holding text, and waits for the write to end.
    ssize_t let_in(const std::string& text) {
        if (!writer_.joinable()) return written_;
        std::vector<char> source(page_size_, '\0');
        std::memcpy(source.data(), text.data(), std::min(text.size(), page_size_));
        uffdio_copy copy{.dst = reinterpret_cast<std::uint64_t>(page_),
                         .src = reinterpret_cast<std::uint64_t>(source.data()),
                         .len = page_size_,
                         .mode = 0,
                         .copy = 0};
        (void)ioctl(faults_, UFFDIO_COPY, &copy);
        writer_.join();
        return written_;
    }

private:
    int faults_ = -1;
    char* page_ = nullptr;
    std::size_t page_size_ = 0;
    bool ready_ = false;
    std::thread writer_;
    ssize_t written_ = -1;
};

// A logger caught in the middle of an append as the next run judges the
// note: the time changed and the length did not. The run copies nothing
// again, and the line the logger was writing goes into the backup once.
TEST(touched_logs, by_a_writer_inside_its_write_are_not_copied_again) {
    SKIP_UNDER_WINE("stops a native writer inside the kernel");
    scratch directory;
    const std::string log = middle_sized_log();
    const std::string line = "written while the run judged\n";
    directory.write(source_log, log);
    const int writer = open(directory.path(source_log).c_str(), O_WRONLY | O_APPEND);
    ASSERT_NE(writer, -1);
    const auto first = directory.run();
    ASSERT_EQ(first.console, expected::kept_console);

    stopped_write stopped;
    if (!stopped.ready()) {
        close(writer);
        GTEST_SKIP() << "userfaultfd is not available here (needs root or "
                        "vm.unprivileged_userfaultfd)";
    }
    const std::int64_t before = modified_of(directory.path(source_log));
    stopped.start(writer, line.size());
    bool stamped = false;
    for (int wait = 0; wait < 500 && !stamped; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stamped = modified_of(directory.path(source_log)) != before;
    }
    if (!stamped) {
        EXPECT_EQ(stopped.let_in(line), static_cast<ssize_t>(line.size()));
        close(writer);
        GTEST_SKIP() << "this file system sets the time only once the data is in";
    }
    ASSERT_EQ(size_of(directory.path(source_log)), static_cast<off_t>(log.size()))
        << "the log grew before the page was let in";

    const auto judged = directory.run("timeout 60");
    EXPECT_EQ(judged.console, expected::kept_console);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log))
        << "a backup of " << directory.read(backup_file).value_or("").size() << " bytes";

    EXPECT_EQ(stopped.let_in(line), static_cast<ssize_t>(line.size()));
    close(writer);
    const auto last = directory.run();
    EXPECT_EQ(last.console, expected::successful_run);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log + line));
}

}  // namespace
