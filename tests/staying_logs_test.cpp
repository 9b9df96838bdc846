// Logs that stay where they are after a run (held open by a writer, read
// while the run holds them, or on a name the system will not delete) and
// change between runs the ways loggers change them. Each later run appends
// exactly what the backup does not yet hold: nothing twice, nothing lost,
// and a note that does not match the backup's bytes counts for nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "dos_model.hpp"
#include "expected.hpp"
#include "run_support.hpp"

namespace {

using run_support::quoted;
using run_support::scratch;

using namespace run_support::file_names;

// The log, in a directory, with a writer that keeps it open as a logger
// does, or none.
class staying_log {
public:
    staying_log() { open_writer(); }
    ~staying_log() { close_writer(); }
    staying_log(const staying_log&) = delete;
    staying_log& operator=(const staying_log&) = delete;

    void open_writer() {
        writer_ = open(directory.path(source_log).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_NE(writer_, -1);
    }
    void close_writer() {
        if (writer_ != -1) close(writer_);
        writer_ = -1;
    }
    void append(const std::string& text) const {
        ASSERT_EQ(pwrite(writer_, text.data(), text.size(), lseek(writer_, 0, SEEK_END)),
                  static_cast<ssize_t>(text.size()));
    }
    void overwrite(off_t offset, const std::string& text) const {
        ASSERT_EQ(pwrite(writer_, text.data(), text.size(), offset),
                  static_cast<ssize_t>(text.size()));
    }
    void start_anew(const std::string& text) const {
        ASSERT_EQ(ftruncate(writer_, 0), 0);
        overwrite(0, text);
    }

    scratch directory;

private:
    int writer_ = -1;
};

// What happens to a run while it works: nothing; a kill at its first
// append to the backup; a shell command, run in the work directory half a
// second into a one-second hold of one of the run's calls on the backup; or
// the same while the run holds the log under its lease.
struct interference {
    bool killed = false;
    std::string held_call;  // the system call held, "" for none
    int occurrence = 0;     // which of its calls on the backup
    std::string meanwhile;
    bool under_the_lease = false;
};

const interference undisturbed{};
const interference killed_at_the_first_append{true, "", 0, ""};

// The copy's flush is the backup's second, after that of the note.
interference during_the_flush(const std::string& command) { return {false, "fsync", 2, command}; }
// The lease is the third fcntl on the log, after the two that put its
// descriptor back into blocking mode; the hold follows the call's return.
interference during_the_hold(const std::string& command) {
    return {false, "fcntl", 3, command, true};
}

struct step {
    const char* what;
    std::function<void(staying_log&)> before;  // what changes before the run
    interference during;
    std::string console;             // "" where the run is killed
    std::string backup;              // the backup after the run
    std::optional<std::string> log;  // QM.LOG after the run
};

struct staying_case {
    const char* what;
    std::vector<step> steps;
};

const auto nothing = [](staying_log&) {};

std::string prefix_for(const scratch& directory, const interference& during) {
    if (during.killed)
        return directory.traced("-P " + quoted(directory.path(backup_file).string()) +
                                " -e trace=write -e inject=write:signal=KILL:when=1");
    if (during.held_call.empty()) return "";
    if (during.under_the_lease)
        return directory.traced("-P " + quoted(directory.path(source_log).string()) +
                                " -e trace=fcntl -e inject=fcntl:delay_exit=1000000:when=" +
                                std::to_string(during.occurrence)) +
               " bash -c " + quoted("(sleep 0.5; " + during.meanwhile + ") & exec \"$@\"") +
               " kesta";
    return directory.while_held(during.held_call, during.occurrence, during.meanwhile);
}

// Lines enough that the log's first line lies outside a sample of its end.
std::string filler_lines() {
    std::string lines;
    for (int line = 0; lines.size() < 10'000; ++line)
        lines += "filler line " + std::to_string(line) + "\n";
    return lines;
}

using table_cases::operator<<;

class staying_logs : public testing::TestWithParam<staying_case> {};

// Each case is a log that stays through runs, one run a step.
TEST_P(staying_logs, get_each_line_into_the_backup_once) {
    SKIP_UNDER_WINE(
        "the writers are Linux processes, which Wine's sharing rules do not see, "
        "and Wine's volumes keep no note");
    const staying_case& each = GetParam();
    staying_log log;
    for (const step& next : each.steps) {
        const std::string what = std::string(each.what) + ", " + next.what;
        SCOPED_TRACE(what);
        next.before(log);
        const auto run = log.directory.run(prefix_for(log.directory, next.during));
        if (next.during.killed) {
            ASSERT_NE(run.trace.find("killed by SIGKILL"), std::string::npos) << what;
        }
        if (!next.during.held_call.empty()) {
            ASSERT_TRUE(run_support::was_delayed(run.trace)) << what;
        }
        if (next.during.under_the_lease) {
            const auto delayed = run.trace.rfind('\n', run.trace.find("(DELAYED)"));
            ASSERT_NE(run.trace.find("F_SETLEASE", delayed + 1), std::string::npos)
                << what << run.trace;
            ASSERT_LT(run.trace.find("F_SETLEASE", delayed + 1), run.trace.find("(DELAYED)"))
                << what << run.trace;
        }
        if (!next.console.empty()) {
            EXPECT_EQ(run.console, next.console) << what;
        }
        EXPECT_EQ(log.directory.read(backup_file), next.backup) << what;
        EXPECT_EQ(log.directory.read(source_log), next.log) << what;
    }
}

std::vector<staying_case> staying_cases() {
    const std::string filler = filler_lines();
    const std::string filler_copy = model_copy(filler);
    return {
        {"empty",
         {
             {"held open, empty", nothing, undisturbed, expected::kept_console, "", ""},
             {"a line arrives", [](staying_log& log) { log.append("first\n"); }, undisturbed,
              expected::kept_console, "first\r\n", "first\n"},
             {"the writer closes", [](staying_log& log) { log.close_writer(); }, undisturbed,
              expected::successful_run, "first\r\n", std::nullopt},
         }},
        {"ended by a Ctrl-Z, with bytes appended after it",
         {
             {"held open", [](staying_log& log) { log.append("first\n\x1A"); }, undisturbed,
              expected::kept_console, "first\r\n", "first\n\x1A"},
             {"bytes after the Ctrl-Z", [](staying_log& log) { log.append("after\n"); },
              undisturbed, expected::kept_console, "first\r\n",
              "first\n\x1A"
              "after\n"},
             {"the writer closes", [](staying_log& log) { log.close_writer(); }, undisturbed,
              expected::successful_run, "first\r\n", std::nullopt},
         }},
        {"the Ctrl-Z overwritten by new lines, as DOS programs append",
         {
             {"held open", [](staying_log& log) { log.append("first\n\x1A"); }, undisturbed,
              expected::kept_console, "first\r\n", "first\n\x1A"},
             {"new lines over the Ctrl-Z",
              [](staying_log& log) { log.overwrite(6, "second\n\x1A"); }, undisturbed,
              expected::kept_console, "first\r\nsecond\r\n", "first\nsecond\n\x1A"},
             {"the writer closes", [](staying_log& log) { log.close_writer(); }, undisturbed,
              expected::successful_run, "first\r\nsecond\r\n", std::nullopt},
         }},
        {"the first line rewritten in place while it grows",
         {
             {"held open", [filler](staying_log& log) { log.append("first\n" + filler); },
              undisturbed, expected::kept_console, "first\r\n" + filler_copy, "first\n" + filler},
             {"rewritten and grown",
              [](staying_log& log) {
                  log.overwrite(0, "FIRST\n");
                  log.append("second\n");
              },
              undisturbed, expected::kept_console,
              "first\r\n" + filler_copy + "FIRST\r\n" + filler_copy + "second\r\n",
              "FIRST\n" + filler + "second\n"},
             {"the writer closes", [](staying_log& log) { log.close_writer(); }, undisturbed,
              expected::successful_run,
              "first\r\n" + filler_copy + "FIRST\r\n" + filler_copy + "second\r\n", std::nullopt},
         }},
        {"started anew after a run that went on from it was killed",
         {
             {"held open", [](staying_log& log) { log.append("first\n"); }, undisturbed,
              expected::kept_console, "first\r\n", "first\n"},
             {"killed at its first append", [](staying_log& log) { log.append("second\n"); },
              killed_at_the_first_append, "", "first\r\n", "first\nsecond\n"},
             {"the logger starts anew",
              [](staying_log& log) { log.start_anew("new first\nnew second\n"); }, undisturbed,
              expected::kept_console, "first\r\nnew first\r\nnew second\r\n",
              "new first\nnew second\n"},
             {"the writer closes", [](staying_log& log) { log.close_writer(); }, undisturbed,
              expected::successful_run, "first\r\nnew first\r\nnew second\r\n", std::nullopt},
         }},
        {"the last line rewritten in place while it grows",
         {
             {"held open", [filler](staying_log& log) { log.append(filler + "last\n"); },
              undisturbed, expected::kept_console, filler_copy + "last\r\n", filler + "last\n"},
             {"rewritten and grown",
              [filler](staying_log& log) {
                  log.overwrite(static_cast<off_t>(filler.size()), "LAST\n");
                  log.append("more\n");
              },
              undisturbed, expected::kept_console,
              filler_copy + "last\r\n" + filler_copy + "LAST\r\nmore\r\n", filler + "LAST\nmore\n"},
             {"the writer closes", [](staying_log& log) { log.close_writer(); }, undisturbed,
              expected::successful_run, filler_copy + "last\r\n" + filler_copy + "LAST\r\nmore\r\n",
              std::nullopt},
         }},
        {"cut short and written anew while a run that found nothing new flushes",
         {
             {"held open", [](staying_log& log) { log.append("first line of the log\n"); },
              undisturbed, expected::kept_console, "first line of the log\r\n",
              "first line of the log\n"},
             {"cut short and written anew", [](staying_log& log) { log.close_writer(); },
              during_the_flush(": > QM.LOG; printf 'new\\n' >> QM.LOG"), expected::kept_console,
              "first line of the log\r\n", "new\n"},
             {"the next run", nothing, undisturbed, expected::successful_run,
              "first line of the log\r\nnew\r\n", std::nullopt},
         }},
        {"new lines over the Ctrl-Z while a run that found nothing new flushes",
         {
             {"held open", [](staying_log& log) { log.append("first\n\x1A"); }, undisturbed,
              expected::kept_console, "first\r\n", "first\n\x1A"},
             {"new lines over the Ctrl-Z", [](staying_log& log) { log.close_writer(); },
              during_the_flush("printf 'second\\n\\032' | "
                               "dd of=QM.LOG bs=1 seek=6 conv=notrunc status=none"),
              expected::kept_console, "first\r\n", "first\nsecond\n\x1A"},
             {"the next run", nothing, undisturbed, expected::successful_run, "first\r\nsecond\r\n",
              std::nullopt},
         }},
        {"renamed over while the run holds it",
         {
             {"renamed over",
              [](staying_log& log) {
                  log.append("first\n");
                  log.close_writer();
              },
              during_the_hold("printf 'second log\\n' > new.tmp && mv new.tmp QM.LOG"),
              expected::kept_console, "first\r\n", "second log\n"},
             {"the next run", nothing, undisturbed, expected::successful_run,
              "first\r\nsecond log\r\n", std::nullopt},
         }},
        {"read by another program while the run holds it",
         {
             {"a reader breaks the lease",
              [](staying_log& log) {
                  log.append("first\n");
                  log.close_writer();
              },
              during_the_hold("cat QM.LOG > /dev/null"), expected::kept_console, "first\r\n",
              "first\n"},
             {"a line arrives",
              [](staying_log& log) {
                  log.open_writer();
                  log.append("second\n");
                  log.close_writer();
              },
              undisturbed, expected::successful_run, "first\r\nsecond\r\n", std::nullopt},
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(logs, staying_logs, testing::ValuesIn(staying_cases()), named_by_what());

// A log the system refuses to delete, here a file bind-mounted onto the
// name, as in a container: every run appends only what arrived since.
TEST(staying_logs, one_the_system_will_not_delete_is_copied_once) {
    SKIP_UNDER_WINE("Wine's volumes keep no note");
    scratch directory;
    const std::filesystem::path real = directory.work().parent_path() / "mounted.log";
    directory.write("../mounted.log", "first\n");
    directory.write(source_log, "");
    if (run_support::shell("mount --bind " + quoted(real.string()) + " " +
                           quoted(directory.path(source_log).string()) + " 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot bind-mount a file here (needs root)";
    const auto run_then_append = [&](const std::string& line) {
        const auto run = directory.run();
        EXPECT_EQ(run.console, expected::kept_console);
        if (!line.empty()) directory.write("../mounted.log", run_support::file_text(real) + line);
    };
    run_then_append("second\n");
    EXPECT_EQ(directory.read(backup_file), "first\r\n");
    run_then_append("");
    EXPECT_EQ(directory.read(backup_file), "first\r\nsecond\r\n");
    run_then_append("");
    EXPECT_EQ(directory.read(backup_file), "first\r\nsecond\r\n");
    EXPECT_EQ(directory.read(source_log), "first\nsecond\n");
    EXPECT_EQ(run_support::shell("umount " + quoted(directory.path(source_log).string())), 0);
}

dev_t device_of(const scratch& directory, const std::string& name) {
    struct stat status {};
    EXPECT_EQ(stat(directory.path(name).c_str(), &status), 0);
    return status.st_dev;
}

// A run is killed as it deletes the log, after its copy was noted as whole.
// The volume then comes back under another device number, as after a
// restart that renumbers loop, device-mapper or USB disks; the next run
// still knows the note's log, and does not copy it again.
TEST(staying_logs, a_note_outlasts_a_restart_that_renumbers_the_disk) {
    SKIP_UNDER_WINE("Wine's volumes keep no note");
    scratch directory;
    run_support::undo_list undo;
    const auto mounted = run_support::mount_image(directory, "ext4", "16M", undo);
    ASSERT_EQ(mounted.failure, "");
    if (!mounted.skip.empty()) GTEST_SKIP() << mounted.skip;
    const std::string& image = mounted.image;
    const std::string work = quoted(directory.work().string());

    const std::string log = filler_lines();
    directory.write(source_log, log);
    const auto killed = directory.run(
        directory.traced("-e trace=renameat2 -e inject=renameat2:signal=KILL:when=1"));
    ASSERT_NE(killed.trace.find("killed by SIGKILL"), std::string::npos) << killed.trace;
    ASSERT_TRUE(directory.read(backup_file) == model_copy(log));
    ASSERT_TRUE(directory.read(source_log) == log);
    const dev_t before = device_of(directory, source_log);

    ASSERT_EQ(run_support::shell("umount " + work), 0);
    // The first device stays attached while the second is chosen, so the
    // second gets another number.
    const std::string second = run_support::attach_loop_device(image);
    ASSERT_FALSE(second.empty());
    undo.add("losetup -d " + second);
    ASSERT_EQ(run_support::shell("mount " + second + " " + work), 0);
    ASSERT_NE(device_of(directory, source_log), before) << "the disk came back under its number";

    const auto recovery = directory.run();
    EXPECT_EQ(recovery.console, expected::successful_run);
    EXPECT_TRUE(directory.read(backup_file) == model_copy(log)) << "not exactly one copy";
    EXPECT_EQ(directory.read(source_log), std::nullopt);
}

}  // namespace
