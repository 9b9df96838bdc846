// Running the real kesta in a fresh directory and reading what it leaves.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace run_support {

namespace file_names {
inline const std::string source_log = "QM.LOG";
inline const std::string backup_file = "QM1_LOG.001";
inline const std::string report = "QM1_LOG.LOG";
inline const std::string note_file = "QM1_LOG.NTE";
}  // namespace file_names

// The name of the note's extended attribute on the backup.
inline constexpr const char* note_name = "user.kesta.unfinished";

struct run_result {
    int exit_status = -1;  // -1: killed or not run
    std::string console;   // everything kesta wrote to standard output
    std::string errors;    // everything written to standard error during the run
    std::string trace;     // what a tracing prefix wrote to its log, if any
};

// A scratch directory with a work directory inside it, where kesta runs.
// Console output and trace logs go beside the work directory, not into it.
class scratch {
public:
    explicit scratch(const std::string& work_name = "work");
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    [[nodiscard]] const std::filesystem::path& work() const { return work_; }
    [[nodiscard]] std::filesystem::path path(const std::string& name) const { return work_ / name; }
    [[nodiscard]] std::string trace_path() const { return (root_ / "trace.log").string(); }

    // Shell text that runs what follows under strace, with its children,
    // writing the trace to trace_path().
    [[nodiscard]] std::string traced(const std::string& options) const;

    // Shell text, for run()'s prefix, that holds the occurrence-th call named
    // call that the run makes on the backup for a second, failing it then
    // as failure says ("" for not at all, or ":error=EIO"), and half a
    // second into the hold runs meanwhile (shell text) in the work directory.
    [[nodiscard]] std::string while_held(const std::string& call, int occurrence,
                                         const std::string& meanwhile,
                                         const std::string& failure = "") const;

    // Mounts a small tmpfs of the given size on the work directory; false
    // where that is not allowed (it needs root). The destructor unmounts it.
    [[nodiscard]] bool mount_small_disk(const std::string& size) const;

    // Mounts a ramfs, which keeps no user extended attributes, on the work
    // directory; false where that is not allowed (it needs root). The
    // destructor unmounts it.
    [[nodiscard]] bool mount_ramfs() const;

    // Shell text, for run()'s prefix, that lets the run examine the open
    // files of every process, as it must before it deletes a log that no
    // lease guards: in a mount namespace of the run's own, an empty directory
    // stands in for the descriptor tables (fd and task), and an empty file
    // for the mappings (maps), of each process whose open files root cannot
    // examine here (a sandbox's own init, say). Empty where every process can
    // be examined.
    [[nodiscard]] std::string with_every_process_examinable() const;

    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
    [[nodiscard]] std::optional<std::string> read(const std::string& name) const;
    [[nodiscard]] std::vector<std::string> names() const;

    // Runs kesta in the work directory. prefix goes before the program on
    // the shell command line (a tracer, a clock), arguments (shell text)
    // right after it, and shell_tail after those (a redirection); console
    // output is captured unless shell_tail redirects it.
    run_result run(const std::string& prefix = "", const std::string& shell_tail = "",
                   const std::string& arguments = "") const;

    // Shell text that starts kesta as the unprivileged user nobody. It runs
    // a copy of the program kept in the scratch directory, which nobody can
    // reach wherever the build tree is (a checkout in a directory only its
    // owner may enter, say).
    [[nodiscard]] std::string kesta_as_nobody() const;

    // Runs kesta as nobody, as run() runs it otherwise.
    run_result run_as_nobody(const std::string& prefix = "", const std::string& shell_tail = "",
                             const std::string& arguments = "") const;

private:
    run_result run_program(const std::string& program, const std::string& prefix,
                           const std::string& shell_tail, const std::string& arguments) const;

    std::filesystem::path root_;
    std::filesystem::path work_;
};

// Shell commands that take back what a test set up (a mount, a loop
// device), run when the test ends, the last first.
class undo_list {
public:
    undo_list() = default;
    undo_list(const undo_list&) = delete;
    undo_list& operator=(const undo_list&) = delete;
    ~undo_list();
    void add(const std::string& command) { commands_.push_back(command); }

private:
    std::vector<std::string> commands_;
};

// The processes (their numbers) whose open files this process cannot
// examine through /proc/PID/fd.
std::vector<std::string> unexaminable_processes();

// The command that starts kesta: KESTA_RUN from the environment, or the
// binary this build made.
std::string kesta_command();

// Shell text that runs kesta in directory.
std::string run_in(const std::filesystem::path& directory);

// A file beside the work directory, which no run may change.
std::filesystem::path outside(const scratch& directory);

// Whether the named file of the work directory is a symbolic link.
bool is_link(const scratch& directory, const std::string& name);

// Runs a shell command in the work directory.
void in_work(const scratch& directory, const std::string& command);

// Writes a read-only log into the work directory; the run's arguments are
// none.
std::string read_only_log(const scratch& directory);

// The note on the backup of the work directory, if it has one.
std::optional<std::string> note_on(const scratch& directory);

// Whether this file system keeps user extended attributes at all.
bool notes_are_kept(const scratch& directory);

// A log that another program keeps open is not deleted; the note keeps how
// much of it is in the backup, and each later run appends only what arrived.
// Where the note is in the note file, that file stays as long as the log.
void copy_a_log_held_open(const scratch& directory, bool in_note_file);

// Runs a shell command and gives its exit status.
int shell(const std::string& command);

// Everything a shell command writes to standard output.
std::string output_of(const std::string& command);

// Numbered lines, before + "0" + after, before + "1" + after and on, until
// the text is at least size bytes long.
std::string log_of_size(std::size_t size, const std::string& before, const std::string& after);

// A log of some 30 MB of numbered lines, large enough that two runs started
// together are both still at work when the other starts.
std::string concurrent_log();

// A log several copy buffers long, with bare LFs so that the copy changes
// the text.
std::string multi_buffer_log();

// The numbers of the lines "line N" of a text, in their order; a line's CR
// before its LF does not count.
std::vector<int> numbered_lines(const std::string& text);

// The numbers 0 to count - 1, as numbered_lines gives a whole numbered log.
std::vector<int> first_numbers(int count);

// A log of numbered lines, "line 0" to "line count - 1".
std::string numbered_log(int count);

// How many times each numbered line stands in a text.
std::vector<int> line_counts(const std::string& text, int count);

// Quotes text for the shell.
std::string quoted(const std::string& text);

// The whole content of a file, byte for byte; empty if it cannot be read.
std::string file_text(const std::filesystem::path& file);

// A clock frozen at the given local time, "YYYY-MM-DD hh:mm:ss".
std::string frozen_clock(const std::string& moment);

// Whether frozen_clock works with this build: libfaketime cannot start a
// sanitized binary, so such builds set KESTA_TEST_NO_FAKETIME.
bool clock_can_be_frozen();

// The loop device that image (shell text) is now attached to, or "" where
// none can be attached.
std::string attach_loop_device(const std::string& image);

// Moves this test's process, and every program it starts from now on, into
// a mount namespace of its own, so that what it mounts is neither seen nor
// held by another process: a mount namespace that another test makes
// meanwhile would otherwise keep a copy of the mount, and with it the file
// system, after this test unmounts it. False where that is not allowed.
bool in_a_mount_namespace_of_its_own();

// Whether runs as the unprivileged user nobody can be made here: the tests
// run as root and setpriv and the user exist.
bool can_run_as_nobody();

// Why a test cannot run kesta as the unprivileged user nobody here, or ""
// where it can: not under Wine, whose prefix belongs to root, only where
// can_run_as_nobody(), and only where nobody may enter the temporary
// directory that holds the scratch directories and their copies of kesta.
std::string why_not_as_nobody();

// Shell text that goes before a command to run it as nobody, in the group
// nogroup and no other.
std::string as_nobody();

// Readies directory for runs as nobody: nobody may pass through the
// directory that holds the work directory, and owns the named files of the
// work directory ("." is the work directory itself); a work_mode given
// ("0733") becomes the work directory's mode. Whether all of it was done.
[[nodiscard]] bool give_to_nobody(const scratch& directory, const std::vector<std::string>& names,
                                  const std::string& work_mode = "");

// A file system of its own on the work directory: an image file beside it,
// made with mkfs.file_system and attached to a loop device, in a mount
// namespace of the test's own. undo takes the mount and the device back.
struct mounted_image {
    std::string image;    // the image file, quoted for the shell
    std::string device;   // the loop device it is attached to
    std::string skip;     // why none can be mounted here, or ""
    std::string failure;  // what failed in making it, or ""
};
mounted_image mount_image(const scratch& directory, const std::string& file_system,
                          const std::string& size, undo_list& undo);

// Whether a traced run shows a call that strace held back (delay_enter),
// and so that the run really waited where the test meant it to.
testing::AssertionResult was_delayed(const std::string& trace);

// Whether a traced run shows a fault that strace injected.
testing::AssertionResult was_injected(const std::string& trace);

// The lines of a text, such as a trace.
std::vector<std::string> lines_of(const std::string& text);

// Whether a line of a trace is a call named call.
bool is_call(const std::string& line, const std::string& call);

// Which of the traced calls named call, counted from 1 as strace's when=
// counts them, is the first whose line holds text, from the first line that
// holds after on ("" for from the start); 0 where none does.
int occurrence_of(const std::string& trace, const std::string& call, const std::string& text,
                  const std::string& after = "");

// How often each system call occurs in one traced run, counted per name.
std::map<std::string, int> calls_of(const std::string& trace);

// The index of the first line from from on that is a call named call and
// holds every one of texts.
std::optional<std::size_t> find_call(const std::vector<std::string>& lines, std::size_t from,
                                     const std::string& call,
                                     const std::vector<std::string>& texts = {});

// Shell text, for run()'s prefix, that holds the occurrence-th call named
// call that the run makes on the file name for a second (on entry, or with
// on_exit once the call has done its work), and half a second into the hold
// runs meanwhile (shell text) in the work directory. The name is given both
// ways, since strace matches a call that names a file by the name it is
// given and one on a descriptor by the descriptor's full path.
std::string held_on(const scratch& directory, const std::string& name, const std::string& call,
                    int occurrence, const std::string& meanwhile, bool on_exit = false);

// Whether the file system of the work directory grants this process a
// write lease.
bool leases_work_in(const scratch& directory);

// What a file beside the work directory holds (a console output, a trace).
std::string console_beside(const scratch& directory, const std::string& name);

// How many of the given files hold exactly text.
int count_holding(const std::vector<std::filesystem::path>& files, const std::string& text);

// Whether the kesta under test is a Windows build run by Wine, which the
// environment says with KESTA_TEST_UNDER_WINE=1. Tracing such a run traces
// Wine's own system calls, so tests that inject faults with strace, and
// those that meet the program's POSIX mechanisms directly, skip themselves.
bool under_wine();

// Why a test that traces or holds kesta's own system calls skips under Wine.
inline const std::string strace_meets_wine =
    "under Wine strace meets Wine's system calls, not kesta's";

// The command that starts the tests' Windows helper program under Wine
// (KESTA_HELPER_RUN), or nothing where there is none: beside a native build.
std::string windows_helper_command();

// Shell text that starts a Windows helper in mode on the named file of the
// work directory, waits until it has the file, runs body, and stops it.
std::string beside_windows_helper(const scratch& directory, const std::string& mode,
                                  const std::string& name, const std::string& body);

// Why a test that needs the Windows helper programs skips.
std::string windows_helper_skip();

// A terminal of fixed size that tmux keeps, whose rows the tests read back.
constexpr int pane_columns = 80;
constexpr int pane_rows = 25;
constexpr int earlier_lines = 40;  // more than the pane holds, so it scrolls
constexpr auto patience = std::chrono::seconds(120);

// Lines as a terminal shows them: TABs expanded to the next multiple of 8,
// trailing blanks gone, and the blank lines before the first and after the
// last text gone.
inline std::vector<std::string> screen_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        std::string shown;
        for (char character : line) {
            if (character == '\r') continue;
            if (character == '\t')
                shown.append(8 - shown.size() % 8, ' ');
            else
                shown += character;
        }
        shown.erase(shown.find_last_not_of(' ') + 1);
        lines.push_back(shown);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    return lines;
}

// A tmux server of the test's own, on a socket in the scratch directory,
// with one detached session of fixed size. The server goes with the object.
class terminal {
public:
    explicit terminal(const scratch& directory)
        : tmux_("tmux -f /dev/null -S " +
                quoted((directory.work().parent_path() / "tmux.socket").string())) {}
    ~terminal() { run_support::shell(tmux_ + " kill-server 2>/dev/null"); }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Starts the session with the shell running script in its one pane.
    [[nodiscard]] bool start(const std::string& script) const {
        return run_support::shell(tmux_ + " new-session -d -s kesta -x " +
                                  std::to_string(pane_columns) + " -y " +
                                  std::to_string(pane_rows) + " " + quoted(script)) == 0;
    }

    [[nodiscard]] const std::string& command() const { return tmux_; }

    // The pane's visible rows, or with history, every row it ever held.
    [[nodiscard]] std::string capture(bool with_history = false) const {
        return output_of(tmux_ + " capture-pane -p -t kesta" + (with_history ? " -S -" : ""));
    }

    [[nodiscard]] std::string title() const {
        std::string title = output_of(tmux_ + " display-message -p -t kesta '#{pane_title}'");
        if (!title.empty() && title.back() == '\n') title.pop_back();
        return title;
    }

    // The pane's script sets its title once its output so far is written;
    // tmux handles the pane's output in order, so once the title shows, the
    // pane shows everything written before it.
    [[nodiscard]] bool wait_for_title(const std::string& wanted) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (title() != wanted) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    std::string tmux_;
};

inline std::string set_title(const std::string& title) {
    return "printf '\\033]2;%s\\033\\\\' " + quoted(title);
}

}  // namespace run_support

// Skips the test under Wine, for the reason given. A skip returns from the
// test's body, so it cannot be a function.
#define SKIP_UNDER_WINE(reason)                                  \
    do {                                                         \
        if (run_support::under_wine()) GTEST_SKIP() << (reason); \
    } while (false)

// Mounts a ramfs on the scratch directory's work directory, or skips the
// test where that is not allowed.
#define MOUNT_RAMFS_OR_SKIP(directory)                                                            \
    do {                                                                                          \
        if (!(directory).mount_ramfs()) GTEST_SKIP() << "cannot mount a ramfs here (needs root)"; \
    } while (false)
