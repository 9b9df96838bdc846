// Scratch directories, runs of the real kesta and the shell helpers the
// end-to-end tests share.
#include "run_support.hpp"

#include "expected.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace run_support {

// Builds shell command lines around the program, runs them in a temporary directory and collects
// what they leave behind. A scratch owns a root directory with a work directory inside it;
// console, trace and error files go in the root, so they don't show among the work directory's
// names. Helpers such as traced, while_held and held_on return only text, which a test passes to
// run as a prefix. run_program joins the pieces, and the trace it returns is then read by
// was_delayed, occurrence_of and find_call. The log builders and line counters make it possible to
// tell which lines were lost or copied twice.
std::vector<int> numbered_lines(const std::string& text) {
    std::vector<int> numbers;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("line ", 0) == 0) numbers.push_back(std::stoi(line.substr(5)));
    }
    return numbers;
}

// Gives the numbers in the order numbered_log writes them, so the result can be compared whole
// with numbered_lines: 3 gives 0, 1, 2.
std::vector<int> first_numbers(int count) {
    std::vector<int> numbers(static_cast<std::size_t>(count));
    std::iota(numbers.begin(), numbers.end(), 0);
    return numbers;
}

std::string numbered_log(int count) {
    std::string text;
    for (int line = 0; line < count; ++line) text += "line " + std::to_string(line) + "\n";
    return text;
}

std::vector<int> line_counts(const std::string& text, int count) {
    std::vector<int> seen(static_cast<std::size_t>(count), 0);
    for (const int number : run_support::numbered_lines(text))
        if (number >= 0 && number < count) ++seen[static_cast<std::size_t>(number)];
    return seen;
}

// A single quote can't be escaped inside single quotes, so the quoting is closed, an escaped quote
// added and the quoting opened again: it's becomes 'it'\''s'. The result can be quoted once more,
// which while_held relies on when a nested script holds quoted paths.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char character : text) {
        if (character == '\'')
            result += "'\\''";
        else
            result += character;
    }
    return result + "'";
}

// A file that is missing or can't be opened reads as an empty string; scratch::read is the one
// that tells the two apart.
std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the shell's exit status, or -1 when it could not be started or did not exit normally, so
// a comparison with 0 covers those cases too.
int shell(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Only standard output is collected and the exit status is dropped, so a command that fails
// silently looks the same as one that prints nothing.
std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, count);
    pclose(pipe);
    return output;
}

// Adds whole lines until the size is reached, so the log may run over by part of a line: size 10
// with "a" and a newline gives four 3-byte lines, 12 bytes. Size 0 gives an empty log.
std::string log_of_size(std::size_t size, const std::string& before, const std::string& after) {
    std::string log;
    for (int line = 0; log.size() < size; ++line) log += before + std::to_string(line) + after;
    return log;
}

std::string concurrent_log() { return log_of_size(30'000'000, "concurrent line ", "\n"); }

std::string multi_buffer_log() {
    std::string log;
    for (int line = 0; log.size() < 700'000; ++line)
        log += "entry " + std::to_string(line) + (line % 3 == 0 ? "\n" : "\r\n");
    return log;
}

// Runs the commands last to first, because later steps rest on earlier ones: mount_image adds the
// loop device's detaching before the unmounting, and the file system has to be unmounted first. A
// command that fails doesn't stop the rest.
undo_list::~undo_list() {
    for (auto command = commands_.rbegin(); command != commands_.rend(); ++command)
        shell(*command + " 2>/dev/null");
}

// KESTA_RUN is used unquoted, so it may hold a command of several words; set but empty, it counts
// as unset. The built binary is a single path and is quoted.
std::string kesta_command() {
    if (const char* command = std::getenv("KESTA_RUN"); command != nullptr && *command != '\0')
        return command;
    return quoted(KESTA_BINARY);
}

std::string run_in(const std::filesystem::path& directory) {
    return "cd " + quoted(directory.string()) + " && " + run_support::kesta_command();
}

std::filesystem::path outside(const scratch& directory) {
    return directory.work().parent_path() / "outside.txt";
}

// Looks at the name itself and not at what it points to, so a dangling link still counts.
bool is_link(const scratch& directory, const std::string& name) {
    return std::filesystem::is_symlink(directory.path(name));
}

// A failed ASSERT leaves only this function. The calling test goes on unless it checks for a fatal
// failure itself.
void in_work(const scratch& directory, const std::string& command) {
    ASSERT_EQ(run_support::shell("cd " + quoted(directory.work().string()) + " && " + command), 0)
        << command;
}

std::string read_only_log(const scratch& directory) {
    directory.write(file_names::source_log, "log\r\n", 0444);
    return "";
}

// Any failure of getxattr gives nullopt: no note, no backup, a file system without such
// attributes, or a note longer than the buffer. The value has no terminating zero, so the string
// is built from the returned length.
std::optional<std::string> note_on(const scratch& directory) {
    char text[1024];
    const ssize_t length =
        getxattr(directory.path(file_names::backup_file).c_str(), note_name, text, sizeof text);
    if (length < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

bool notes_are_kept(const scratch& directory) {
    directory.write("probe", "");
    const bool kept = setxattr(directory.path("probe").c_str(), "user.kesta.probe", "1", 1, 0) == 0;
    // The removal stands first so that the probe goes even when the attribute could not be set;
    // the other way round, && would skip it.
    return std::filesystem::remove(directory.path("probe")) && kept;
}

// Keeps one descriptor open for appending over three runs and closes it before the fourth. While
// it is open, each run may add only what is new and must keep the log; once it is closed, the last
// run copies the rest and deletes the log.
void copy_a_log_held_open(const scratch& directory, bool in_note_file) {
    const int writer =
        open(directory.path(file_names::source_log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_NE(writer, -1);
    const auto write_line = [writer](const std::string& line) {
        ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    const std::string kept = expected::console(expected::backed_up + expected::not_removed);
    // Where no lease can be had, a run deletes the log only where it can
    // examine every process's open files.
    const std::string examinable = directory.with_every_process_examinable();
    // Does nothing unless the note is kept in a file of its own. There, a log that stays must have
    // a complete note of exactly 256 bytes beside it.
    const auto note_file_is_complete = [&directory, in_note_file]() {
        if (!in_note_file) return;
        const auto text = directory.read(file_names::note_file);
        ASSERT_TRUE(text) << "the note file is gone while the log stays";
        EXPECT_EQ(text->size(), 256u);
        EXPECT_EQ(text->rfind("kesta-note 2 complete ", 0), 0u) << *text;
    };

    write_line("first\n");
    EXPECT_EQ(directory.run(examinable).console, kept);
    EXPECT_EQ(directory.read(file_names::backup_file), "first\r\n");
    note_file_is_complete();
    write_line("second\n");
    EXPECT_EQ(directory.run(examinable).console, kept);
    EXPECT_EQ(directory.read(file_names::backup_file), "first\r\nsecond\r\n");
    note_file_is_complete();
    // Nothing was written since the run before, so this one must leave the backup unchanged
    // instead of copying the log again.
    EXPECT_EQ(directory.run(examinable).console, kept);
    EXPECT_EQ(directory.read(file_names::backup_file), "first\r\nsecond\r\n");
    note_file_is_complete();
    // The line is written before the close, so the last run has both a remainder to copy and a log
    // that this process no longer holds open.
    write_line("third\n");
    ASSERT_EQ(close(writer), 0);

    EXPECT_EQ(directory.run(examinable).console, expected::successful_run);
    EXPECT_EQ(directory.read(file_names::backup_file), "first\r\nsecond\r\nthird\r\n");
    EXPECT_EQ(directory.read(file_names::source_log), std::nullopt);
    EXPECT_EQ(note_on(directory), std::nullopt);
    EXPECT_EQ(directory.names(),
              (std::vector<std::string>{file_names::backup_file, file_names::report}));
}

// These are shell assignments, which hold only for the command right after them. TZ=UTC makes
// local time equal the moment given, whatever zone the machine is set to.
std::string frozen_clock(const std::string& moment) {
    return "TZ=UTC FAKETIME=" + quoted(moment) + " LD_PRELOAD=" + quoted(KESTA_LIBFAKETIME);
}

// Only the presence of the variable counts; even an empty value turns the frozen clock off.
bool clock_can_be_frozen() { return std::getenv("KESTA_TEST_NO_FAKETIME") == nullptr; }

// The image goes into the command as it stands, so the caller must have quoted it, as mount_image
// does. An empty result means that no device was attached.
std::string attach_loop_device(const std::string& image) {
    std::string device = output_of("losetup -f --show " + image + " 2>/dev/null");
    while (!device.empty() && device.back() == '\n') device.pop_back();
    return device;
}

// Changes the calling process itself, and commands started later through shell inherit it. Making
// the whole tree private keeps mounts made afterwards from spreading to the namespace the process
// came from. Nothing here switches back.
bool in_a_mount_namespace_of_its_own() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool can_run_as_nobody() {
    return geteuid() == 0 &&
           shell("command -v setpriv >/dev/null && id nobody >/dev/null 2>&1") == 0;
}

// Returns the reason for a skip, or an empty string when nobody can be used. The order matters:
// the last check runs setpriv itself, so it comes after the check that setpriv is there.
std::string why_not_as_nobody() {
    if (under_wine()) return "the Wine prefix belongs to root, so Wine cannot run as another user";
    if (!can_run_as_nobody()) return "needs root, setpriv and the user nobody";
    const std::string temporary = std::filesystem::temp_directory_path().string();
    if (shell(as_nobody() + "test -x " + quoted(temporary)) != 0)
        return "nobody may not enter " + temporary +
               ", where the scratch directories and their copies of kesta are";
    return "";
}

std::string as_nobody() { return "setpriv --reuid=nobody --regid=nogroup --clear-groups "; }

// The root made by mkdtemp is open to its owner alone, so it gets mode 0711 to let nobody pass
// through to the work directory. That directory keeps its owner, and its mode changes only if one
// is given. With no names chown has no operand and fails, so the result is false.
bool give_to_nobody(const scratch& directory, const std::vector<std::string>& names,
                    const std::string& work_mode) {
    std::string command = "cd " + quoted(directory.work().string()) + " && chown nobody";
    for (const std::string& name : names) {
        command += ' ';
        command += quoted(name);
    }
    command += " && chmod 0711 ..";
    if (!work_mode.empty()) command += " && chmod " + work_mode + " .";
    return shell(command) == 0;
}

// Ends in one of three ways: skip is set when the machine lacks something, failure when mkfs
// fails, and neither when the image is mounted. The mount covers the work directory, so files for
// the test must be written after this call.
mounted_image mount_image(const scratch& directory, const std::string& file_system,
                          const std::string& size, undo_list& undo) {
    mounted_image mounted;
    const std::string make = "mkfs." + file_system;
    if (geteuid() != 0 || shell("command -v losetup " + make + " >/dev/null") != 0) {
        mounted.skip = "needs root, losetup and " + make;
        return mounted;
    }
    if (!in_a_mount_namespace_of_its_own()) {
        mounted.skip = "cannot make a mount namespace here";
        return mounted;
    }
    mounted.image = quoted((directory.work().parent_path() / "volume.img").string());
    const std::string quiet = file_system == "ext4" ? " -q -F " : " -q -f ";
    if (shell("truncate -s " + size + " " + mounted.image + " && " + make + quiet + mounted.image +
              " >/dev/null 2>&1") != 0) {
        mounted.failure = make + " failed on " + mounted.image;
        return mounted;
    }
    mounted.device = attach_loop_device(mounted.image);
    if (mounted.device.empty()) {
        mounted.skip = "no loop device can be attached here";
        return mounted;
    }
    // Each undo step is added as soon as its action has succeeded, so an early return further down
    // still leaves nothing attached.
    undo.add("losetup -d " + mounted.device);
    const std::string work = quoted(directory.work().string());
    if (shell("mount " + mounted.device + " " + work + " 2>/dev/null") != 0) {
        mounted.skip = "the loop device cannot be mounted here";
        return mounted;
    }
    undo.add("umount " + work);
    return mounted;
}

namespace {

testing::AssertionResult trace_shows(const std::string& trace, const std::string& mark,
                                     const std::string& missing) {
    if (trace.find(mark) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << missing << "\n" << trace;
}

}  // namespace

// strace marks a call it held back with this word. Without it the change made meanwhile did not
// fall inside the call, and the test would prove nothing.
testing::AssertionResult was_delayed(const std::string& trace) {
    return trace_shows(trace, "(DELAYED)", "strace held no call back");
}

testing::AssertionResult was_injected(const std::string& trace) {
    return trace_shows(trace, "(INJECTED)", "strace injected no fault");
}

// Compares whole texts. A missing file reads as empty, so it is counted when the text looked for
// is empty.
int count_holding(const std::vector<std::filesystem::path>& files, const std::string& text) {
    return static_cast<int>(std::count_if(
        files.begin(), files.end(), [&text](const auto& file) { return file_text(file) == text; }));
}

bool under_wine() {
    const char* setting = std::getenv("KESTA_TEST_UNDER_WINE");
    return setting != nullptr && std::string_view(setting) == "1";
}

std::string windows_helper_command() {
    const char* command = std::getenv("KESTA_HELPER_RUN");
    return command != nullptr ? command : "";
}

// Starts the helper in the background and waits for its ready file before running the body, then
// creates ../stop and waits for the helper to end. Exit 2 means the directory could not be
// entered, 3 that the helper died before it was ready, and 4 that it ended with a failure. The
// body's own status is not passed on. Mode and name go in unquoted, so they must be plain words.
std::string beside_windows_helper(const scratch& directory, const std::string& mode,
                                  const std::string& name, const std::string& body) {
    return "cd " + quoted(directory.work().string()) + " || exit 2; " +
           run_support::windows_helper_command() + " " + mode + " " + name + " ../stop 0 > ../" +
           mode + ".out & helper=$!; until [ -e ../stop." + mode +
           ".ready ]; do kill -0 $helper || exit 3; sleep 0.01; done; " + body +
           "; touch ../stop; wait $helper || exit 4";
}

std::string windows_helper_skip() {
    return "the helper programs are Windows programs, built and run only beside kesta.exe "
           "under Wine";
}

scratch::scratch(const std::string& work_name) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesta-test-XXXXXX").string();
    // mkdtemp writes the final name over the six X characters, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    work_ = root_ / work_name;
    std::filesystem::create_directory(work_);
}

// A mount point can't be removed, so whatever a test mounted on the work directory is detached
// first, even if still busy. With nothing mounted, umount fails and that is ignored. The error
// code keeps remove_all from throwing out of a destructor.
scratch::~scratch() {
    std::error_code ignored;
    shell("umount -l " + quoted(work_.string()) + " 2>/dev/null");
    std::filesystem::remove_all(root_, ignored);
}

// strace stops the chosen call on the backup for 1000000 microseconds as it is entered, while a
// background shell waits half a second and makes the change. The program must reach the call
// before that half second is over, and the change must end before the hold does. run adds the
// program after this text, where it arrives as "$@"; the last word only fills $0.
std::string scratch::while_held(const std::string& call, int occurrence,
                                const std::string& meanwhile, const std::string& failure) const {
    return traced("-P " + quoted(path(file_names::backup_file).string()) + " -e trace=" + call +
                  " -e inject=" + call + ":delay_enter=1000000" + failure +
                  ":when=" + std::to_string(occurrence)) +
           " bash -c " + quoted("(sleep 0.5; " + meanwhile + ") & exec \"$@\"") + " kesta";
}

// The new file system hides what the work directory held, so this must come before the test writes
// its files. The destructor unmounts it.
bool scratch::mount_small_disk(const std::string& size) const {
    return shell("mount -t tmpfs -o size=" + size + " tmpfs " + quoted(work_.string()) +
                 " 2>/dev/null") == 0;
}

bool scratch::mount_ramfs() const {
    return shell("mount -t ramfs ramfs " + quoted(work_.string()) + " 2>/dev/null") == 0;
}

// Lists processes whose open files this user may not look at, either because the fd directory is
// closed to it or because a file behind an entry gives EACCES. Other errors, such as a process
// that has just ended, don't count.
std::vector<std::string> unexaminable_processes() {
    std::vector<std::string> found;
    // Processes come and go while /proc is read: a pass that fails on the
    // way is made again, a few times.
    std::error_code failure;
    // The second and third pass are made only after a failure. If the third fails as well, what it
    // had found so far is returned.
    for (int pass = 1; pass <= 3 && (pass == 1 || failure); ++pass) {
        found.clear();
        failure.clear();
        for (std::filesystem::directory_iterator process("/proc", failure), end;
             !failure && process != end; process.increment(failure)) {
            const std::string number = process->path().filename().string();
            if (number.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code listing;
            std::filesystem::directory_iterator table(process->path() / "fd", listing);
            bool denied = listing == std::errc::permission_denied;
            for (; !listing && !denied && table != std::filesystem::directory_iterator();
                 table.increment(listing)) {
                struct stat target {};
                denied = stat(table->path().c_str(), &target) != 0 && errno == EACCES;
            }
            if (denied) found.push_back(number);
        }
    }
    return found;
}

// Returns an empty prefix when no process is hidden. Otherwise the prefix opens a private mount
// namespace and covers each hidden process's fd, task and maps entries with empty ones, so that
// the program finds nothing there it may not read.
std::string scratch::with_every_process_examinable() const {
    const std::vector<std::string> hidden = unexaminable_processes();
    if (hidden.empty()) return "";
    const std::filesystem::path empty = root_ / "empty";
    std::filesystem::create_directories(empty);
    const std::filesystem::path no_mappings = root_ / "empty.maps";
    std::ofstream(no_mappings).flush();
    std::string mounts;
    // The mounts are chained with &&, so if one fails the program is not started at all.
    for (const std::string& number : hidden) {
        for (const char* table : {"/fd", "/task"})
            mounts +=
                "mount --bind " + quoted(empty.string()) + " /proc/" + number + table + " && ";
        mounts += "mount --bind " + quoted(no_mappings.string()) + " /proc/" + number + "/maps && ";
    }
    // env is needed because words that come from "$@" are not taken as assignments by the shell;
    // through env, a prefix such as frozen_clock can still follow this one.
    return "unshare --mount --propagation private sh -c " + quoted(mounts + "exec env \"$@\"") +
           " sh";
}

// The mode is set after the stream is closed, so a read-only file can be filled first and the
// umask has no say in the result.
void scratch::write(const std::string& name, const std::string& bytes, mode_t mode) const {
    const std::filesystem::path file = path(name);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + file.string());
    }
    if (chmod(file.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + file.string());
}

std::optional<std::string> scratch::read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    // Opening a directory for reading can succeed, hence the second check. An empty file gives an
    // empty string, so a test can tell a log cut short from a deleted one.
    if (!in || !std::filesystem::is_regular_file(path(name))) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> scratch::names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(work_))
        found.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list, which must
    // itself be in sorted order.
    std::sort(found.begin(), found.end());
    return found;
}

// With -f and -o each line of the trace begins with a process number, which is_call and calls_of
// expect. The options come last so that a command can follow them.
std::string scratch::traced(const std::string& options) const {
    return "strace -f -qq -o " + quoted(trace_path()) + " " + options;
}

// Runs a copy placed in the scratch root, so that nobody needs no access to the directory of the
// built binary. The copy and the modes are made on the first call only. KESTA_RUN has no effect
// here.
std::string scratch::kesta_as_nobody() const {
    const std::filesystem::path copy = root_ / "kesta";
    if (!std::filesystem::exists(copy)) {
        std::filesystem::copy_file(KESTA_BINARY, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        std::filesystem::permissions(root_, std::filesystem::perms(0711));
    }
    return as_nobody() + quoted(copy.string());
}

run_result scratch::run(const std::string& prefix, const std::string& shell_tail,
                        const std::string& arguments) const {
    return run_program(kesta_command(), prefix, shell_tail, arguments);
}

run_result scratch::run_as_nobody(const std::string& prefix, const std::string& shell_tail,
                                  const std::string& arguments) const {
    return run_program(kesta_as_nobody(), prefix, shell_tail, arguments);
}

// Runs the joined command in the work directory with empty standard input. A shell_tail replaces
// the redirection to the console file, so the console in the result stays empty unless the tail
// writes there itself.
run_result scratch::run_program(const std::string& program, const std::string& prefix,
                                const std::string& shell_tail, const std::string& arguments) const {
    const std::string console_path = (root_ / "console.out").string();
    // The files of the run before are removed first, so that a run that writes nothing isn't
    // credited with old output.
    std::filesystem::remove(console_path);
    std::filesystem::remove(trace_path());
    const std::filesystem::path errors_path = root_ / "stderr.log";
    std::filesystem::remove(errors_path);
    const std::string tail = shell_tail.empty() ? "> " + quoted(console_path) : shell_tail;
    run_result result;
    // The group's own stderr takes the shell's notes on killed children.
    result.exit_status =
        shell("{ cd " + quoted(work_.string()) + " && " + prefix + " " + program + " " + arguments +
              " " + tail + " </dev/null; } 2>>" + quoted(errors_path.string()));
    result.console = file_text(console_path);
    result.trace = file_text(trace_path());
    // A sanitizer's report in a sanitized build fails whichever test ran it.
    result.errors = file_text(errors_path);
    const std::string& error_text = result.errors;
    if (error_text.find("Sanitizer") != std::string::npos ||
        error_text.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "kesta reported:\n" << error_text;
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The name must follow the process number and be followed by a parenthesis. So "read" doesn't
// match pread64, and a "resumed" line, the second half of a call strace has split, isn't counted
// again.
bool is_call(const std::string& line, const std::string& call) {
    return std::regex_search(line, std::regex("^\\d+\\s+" + call + "\\("));
}

// Counts calls from the start of the trace, even those before the line holding after, because
// strace's when= counts that way too. With a pread64, a lease and another pread64, asking for the
// one after the lease gives 2. 0 means not found. The number fits held_on only if both runs trace
// the same paths.
int occurrence_of(const std::string& trace, const std::string& call, const std::string& text,
                  const std::string& after) {
    bool started = after.empty();
    int seen = 0;
    for (const std::string& line : lines_of(trace)) {
        if (!started && line.find(after) != std::string::npos) started = true;
        if (!is_call(line, call)) continue;
        ++seen;
        if (started && line.find(text) != std::string::npos) return seen;
    }
    return 0;
}

// Lines for signals and exits, and the resumed halves of split calls, don't fit the pattern and
// are left out.
std::map<std::string, int> calls_of(const std::string& trace) {
    std::map<std::string, int> counts;
    const std::regex call(R"(^\d+\s+([a-z0-9_]+)\()");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, call)) ++counts[match[1]];
    }
    return counts;
}

// The texts may stand in any order on the line, and an empty list accepts any call of that name.
// Starting again from the index found plus one gives the next match; a start past the end gives
// nullopt.
std::optional<std::size_t> find_call(const std::vector<std::string>& lines, std::size_t from,
                                     const std::string& call,
                                     const std::vector<std::string>& texts) {
    for (std::size_t index = from; index < lines.size(); ++index) {
        if (!is_call(lines[index], call)) continue;
        bool all = true;
        for (const std::string& text : texts)
            all = all && lines[index].find(text) != std::string::npos;
        if (all) return index;
    }
    return std::nullopt;
}

// Works as while_held does, but on any file. Both the full path and the bare name are given to
// strace, since the program runs in the work directory and may use either. With on_exit the call
// has already taken effect when the hold begins.
std::string held_on(const scratch& directory, const std::string& name, const std::string& call,
                    int occurrence, const std::string& meanwhile, bool on_exit) {
    return directory.traced("-P " + quoted(directory.path(name).string()) + " -P " + quoted(name) +
                            " -e trace=" + call + " -e inject=" + call +
                            (on_exit ? ":delay_exit" : ":delay_enter") +
                            "=1000000:when=" + std::to_string(occurrence)) +
           " bash -c " + quoted("(sleep 0.5; " + meanwhile + ") & exec \"$@\"") + " kesta";
}

// Tries a write lease on a file of its own, since one is granted only while nobody else has the
// file open. The probe is made in the work directory because the answer depends on its file
// system, and it is removed again so that names doesn't list it.
bool leases_work_in(const scratch& directory) {
    const std::filesystem::path probe = directory.path("lease.probe");
    const int fd = open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) return false;
    const bool granted = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (granted) (void)fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
    std::filesystem::remove(probe);
    return granted;
}

// Reads from the scratch root, beside the work directory; a file that was never written gives an
// empty string.
std::string console_beside(const scratch& directory, const std::string& name) {
    return file_text(directory.work().parent_path() / name);
}

}  // namespace run_support
