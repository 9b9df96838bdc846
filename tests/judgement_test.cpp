// How a run judges the note an earlier run left, where the note is true but
// something around it changed: the log's time alone, the disk's device
// number after a restart, or a piece of the earlier copy torn by a crash.
// In each case the backup ends up with exactly one copy of the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

const std::string earlier_backup = "earlier runs\r\n";
const std::string kept = expected::console(expected::backed_up + expected::not_removed);

// Several copy buffers long, with bare LFs so that the copy changes the text.
std::string multi_buffer_log() {
    std::string log;
    for (int line = 0; log.size() < 700'000; ++line)
        log += "entry " + std::to_string(line) + (line % 3 == 0 ? "\n" : "\r\n");
    return log;
}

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

// The log kept open by another program, so that runs copy it and keep it:
// natively a descriptor of this process, under Wine a Windows viewer that
// shares everything.
class held_log {
public:
    explicit held_log(const scratch& directory) : directory_(directory) {
        const std::string helper = run_support::windows_helper_command();
        if (!helper.empty()) {
            const std::string script =
                "cd " + quoted(directory.work().string()) + " || exit 2; " + helper +
                " viewer QM.LOG ../stop 0 > ../viewer.out & echo $! > ../viewer.pid; " +
                "for try in $(seq 1000); do [ -e ../stop.viewer.ready ] && exit 0; " +
                "kill -0 $! || exit 3; sleep 0.01; done; exit 4";
            started_ = run_support::shell("bash -c " + quoted(script)) == 0;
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

// What changes in a log that a run copied and kept, before the next run,
// and what the backup then holds.
struct touch_case {
    const char* what;
    // Changes the log; gives its text afterwards.
    std::function<std::string(const scratch&, const std::string&)> change;
    // The backup after the next run, given the log's text before and after.
    std::function<std::string(const std::string&, const std::string&)> backup;
};

std::ostream& operator<<(std::ostream& out, const touch_case& the_case) {
    return out << the_case.what;
}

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
    ASSERT_EQ(first.console, kept) << each.what;
    ASSERT_TRUE(directory.read(backup_file) == model_copy(log)) << each.what;

    const std::int64_t before = modified_of(directory.path(source_log));
    const std::string changed = each.change(directory, log);
    ASSERT_NE(modified_of(directory.path(source_log)), before)
        << each.what << ": the log's time did not change";
    ASSERT_EQ(directory.read(source_log), changed) << each.what;

    const auto second = directory.run();
    EXPECT_EQ(second.console, kept) << each.what;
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
    ASSERT_EQ(first.console, kept);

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
    EXPECT_EQ(judged.console, kept);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log))
        << "a backup of " << directory.read(backup_file).value_or("").size() << " bytes";

    EXPECT_EQ(stopped.let_in(line), static_cast<ssize_t>(line.size()));
    close(writer);
    const auto last = directory.run();
    EXPECT_EQ(last.console, expected::successful_run);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log + line));
}

// Where a run is killed, and how the disk comes back for the next run.
enum class kill_point { mid_copy, before_the_deletion };
enum class comeback { renumbered, with_an_earlier_versions_note };

struct disk_case {
    std::string what;
    std::string file_system;  // ext4, xfs or btrfs
    kill_point killed;
    comeback after;
};

std::ostream& operator<<(std::ostream& out, const disk_case& the_case) {
    return out << the_case.what;
}

std::vector<disk_case> disk_cases() {
    std::vector<disk_case> cases;
    for (const char* file_system : {"ext4", "xfs", "btrfs"})
        for (const kill_point killed : {kill_point::mid_copy, kill_point::before_the_deletion})
            for (const comeback after :
                 {comeback::renumbered, comeback::with_an_earlier_versions_note}) {
                std::string what =
                    std::string(file_system) + ", killed " +
                    (killed == kill_point::mid_copy ? "mid-copy" : "before the deletion") +
                    (after == comeback::renumbered ? ", then renumbered"
                                                   : ", with the note an earlier version wrote");
                cases.push_back({what, file_system, killed, after});
            }
    return cases;
}

dev_t device_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return status.st_dev;
}

// The note as earlier versions wrote it: the same, with the file system's
// ID f_fsid as the volume.
void rewrite_as_an_earlier_version(const scratch& directory) {
    const std::string backup = directory.path(backup_file).string();
    std::array<char, 512> text{};
    const ssize_t length =
        getxattr(backup.c_str(), "user.kesta.unfinished", text.data(), text.size());
    ASSERT_GT(length, 0) << "the killed run left no note";
    std::istringstream words(std::string(text.data(), static_cast<std::size_t>(length)));
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    ASSERT_EQ(fields.size(), 12u);
    struct statfs file_system {};
    ASSERT_EQ(statfs(backup.c_str(), &file_system), 0);
    std::uint64_t volume = 0;
    std::memcpy(&volume, &file_system.f_fsid, sizeof file_system.f_fsid);
    fields[5] = std::to_string(volume);
    std::string note;
    for (const std::string& field : fields) note += (note.empty() ? "" : " ") + field;
    note += "\n";
    ASSERT_EQ(setxattr(backup.c_str(), "user.kesta.unfinished", note.data(), note.size(), 0), 0);
}

class disks : public testing::TestWithParam<disk_case> {};

// A run on a loop-mounted disk is killed mid-copy or as it deletes the log.
// The disk then comes back under another device number, as after a restart
// that renumbers loop, device-mapper or USB disks, or stays where it was
// with the note in the form earlier versions wrote it. The next run knows
// the note's log: it cuts the killed run's piece, or does not copy again,
// and leaves exactly one copy.
TEST_P(disks, keep_the_note_of_a_killed_run) {
    const disk_case& each = GetParam();
    SKIP_UNDER_WINE("Wine's volumes keep no note");
    if (run_support::shell("command -v strace >/dev/null") != 0) GTEST_SKIP() << "needs strace";
    scratch directory;
    run_support::undo_list undo;
    const auto mounted = run_support::mount_image(directory, each.file_system, "320M", undo);
    ASSERT_EQ(mounted.failure, "");
    if (!mounted.skip.empty()) GTEST_SKIP() << mounted.skip;
    const std::string& image = mounted.image;
    const std::string& first = mounted.device;
    const std::string work = quoted(directory.work().string());

    const std::string log = multi_buffer_log();
    const std::string copy = model_copy(log);
    directory.write(source_log, log);
    directory.write(backup_file, earlier_backup);
    const std::string kill = each.killed == kill_point::mid_copy
                                 ? "-P " + quoted(directory.path(backup_file).string()) +
                                       " -e trace=write -e inject=write:signal=KILL:when=2"
                                 : "-e trace=renameat2 -e inject=renameat2:signal=KILL:when=1";
    const auto killed = directory.run(directory.traced(kill));
    ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
    ASSERT_TRUE(directory.read(source_log) == log);
    const auto piece = directory.read(backup_file).value_or("");
    if (each.killed == kill_point::mid_copy) {
        ASSERT_TRUE(piece.size() > earlier_backup.size() &&
                    piece.size() < earlier_backup.size() + copy.size())
            << "the kill fell outside the copy: " << piece.size() << " bytes";
    } else {
        ASSERT_TRUE(piece == earlier_backup + copy);
    }

    if (each.after == comeback::renumbered) {
        const dev_t before = device_of(directory.path(source_log));
        ASSERT_EQ(run_support::shell("umount " + work), 0);
        // The first device stays attached while the second is chosen, so
        // the second gets another number.
        const std::string second = run_support::attach_loop_device(image);
        ASSERT_FALSE(second.empty());
        undo.add("losetup -d " + second);
        ASSERT_NE(second, first);
        ASSERT_EQ(run_support::shell("mount " + second + " " + work), 0);
        // btrfs gives its files a device number of their own, not the disk's.
        if (each.file_system != "btrfs") {
            ASSERT_NE(device_of(directory.path(source_log)), before)
                << "the disk came back under its number";
        }
    } else {
        rewrite_as_an_earlier_version(directory);
    }

    const auto recovery = directory.run();
    EXPECT_EQ(recovery.console, expected::successful_run);
    const auto backup = directory.read(backup_file).value_or("");
    EXPECT_TRUE(backup == earlier_backup + copy)
        << "not exactly one copy: " << backup.size() << " bytes for "
        << earlier_backup.size() + copy.size();
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(file_systems, disks, testing::ValuesIn(disk_cases()), named_by_what());

// Where the piece of a killed run's copy is damaged as a torn write damages
// it, and whether it is still this copy's piece.
struct tear_case {
    const char* what;
    bool on_ramfs;  // where the note is kept in the note file
    // Damages the backup's piece, which begins at start and is length long.
    std::function<void(const scratch&, off_t start, off_t length)> damage;
    bool cut;  // whether the next run cuts the piece
};

std::ostream& operator<<(std::ostream& out, const tear_case& the_case) {
    return out << the_case.what;
}

void write_at(const scratch& directory, off_t at, const std::string& bytes) {
    const int backup = open(directory.path(backup_file).c_str(), O_WRONLY);
    ASSERT_NE(backup, -1);
    EXPECT_EQ(pwrite(backup, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(backup);
}

void zeros_at(const scratch& directory, off_t at, off_t length) {
    write_at(directory, at, std::string(static_cast<std::size_t>(length), '\0'));
}

std::vector<tear_case> tear_cases() {
    std::vector<tear_case> cases;
    for (const bool on_ramfs : {false, true}) {
        cases.push_back(
            {on_ramfs ? "zeros where the copy began, on a ramfs" : "zeros where the copy began",
             on_ramfs,
             [](const scratch& directory, off_t start, off_t) { zeros_at(directory, start, 5000); },
             true});
        cases.push_back(
            {on_ramfs ? "the length on disk before the last bytes, on a ramfs"
                      : "the length on disk before the last bytes",
             on_ramfs,
             [](const scratch& directory, off_t start, off_t length) {
                 ASSERT_EQ(truncate(directory.path(backup_file).c_str(), start + length + 3000), 0);
             },
             true});
        cases.push_back({on_ramfs ? "nothing but zeros, on a ramfs" : "nothing but zeros", on_ramfs,
                         [](const scratch& directory, off_t start, off_t length) {
                             zeros_at(directory, start, length);
                         },
                         true});
        cases.push_back({on_ramfs ? "a foreign byte after the zeros, on a ramfs"
                                  : "a foreign byte after the zeros",
                         on_ramfs,
                         [](const scratch& directory, off_t start, off_t length) {
                             zeros_at(directory, start, 5000);
                             write_at(directory, start + length / 2, "\xFF");
                         },
                         false});
    }
    cases.push_back({"a hole punched in the middle", false,
                     [](const scratch& directory, off_t start, off_t) {
                         ASSERT_EQ(
                             run_support::shell("fallocate --punch-hole --offset " +
                                                std::to_string(start + 16384) + " --length 16384 " +
                                                quoted(directory.path(backup_file).string())),
                             0);
                     },
                     true});
    return cases;
}

class torn_pieces : public testing::TestWithParam<tear_case> {};

// A run is killed after its first write to the backup; then its piece is
// damaged as a crash tears a write: zeros where part of it never reached the
// disk. A piece whose every byte is the copy's or a zero is cut, and the
// next run leaves exactly one copy; a piece with any other byte stays.
TEST_P(torn_pieces, are_cut_where_every_byte_is_the_copys_or_a_zero) {
    const tear_case& each = GetParam();
    SKIP_UNDER_WINE("strace would kill Wine's own system calls");
    scratch directory;
    if (each.on_ramfs && !directory.mount_ramfs())
        GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    const std::string log = multi_buffer_log();
    const std::string copy = model_copy(log);
    directory.write(source_log, log);
    directory.write(backup_file, earlier_backup);
    const auto killed =
        directory.run(directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                                       " -e trace=write -e inject=write:signal=KILL:when=2"));
    ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
    const std::string piece = directory.read(backup_file).value_or("");
    ASSERT_TRUE(piece.size() > earlier_backup.size() &&
                piece.size() < earlier_backup.size() + copy.size())
        << "the kill fell outside the copy: " << piece.size() << " bytes";
    ASSERT_TRUE(piece == earlier_backup + copy.substr(0, piece.size() - earlier_backup.size()));
    if (each.on_ramfs) {
        ASSERT_TRUE(directory.read(note_file)) << "the note is not in its file";
    }

    const auto start = static_cast<off_t>(earlier_backup.size());
    each.damage(directory, start, static_cast<off_t>(piece.size()) - start);
    const std::string damaged = directory.read(backup_file).value_or("");
    ASSERT_NE(damaged, piece) << "the piece was not damaged";
    ASSERT_NE(damaged.find(std::string(64, '\0'), earlier_backup.size()), std::string::npos)
        << "no zeros in the piece";

    // Without a lease, the log goes only where every process's open files can
    // be examined.
    const auto recovery =
        directory.run(each.on_ramfs ? directory.with_every_process_examinable() : "");
    EXPECT_EQ(recovery.console, expected::successful_run);
    EXPECT_EQ(directory.read(source_log), std::nullopt);
    const std::string backup = directory.read(backup_file).value_or("");
    const std::string wanted = each.cut ? earlier_backup + copy : damaged + copy;
    EXPECT_TRUE(backup == wanted) << each.what << ": a backup of " << backup.size()
                                  << " bytes, not " << wanted.size();
}

INSTANTIATE_TEST_SUITE_P(damage, torn_pieces, testing::ValuesIn(tear_cases()), named_by_what());

}  // namespace
