// What KESTA needs of the operating system, as whole tasks.
//
// Every function behaves the same on every system: a file without write
// permission is read-only in the DOS sense (it can be neither written nor
// deleted, whoever runs the program), only regular files are opened, a name
// that is a link (a symbolic link, a reparse point) is refused rather than
// followed, and all failures come back as values. The tasks the systems
// share are written once, on a few primitives that one file per system
// provides; nothing of the system's own headers or types appears here.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// The system's reason for a failure.
struct error {
    std::error_code code;
};

// Either a value or the error that prevented it.
template <typename value_type>
class result {
public:
    result(value_type value) : value_(std::move(value)) {}
    result(error failure) : failure_(failure) {}

    [[nodiscard]] bool ok() const { return value_.has_value(); }
    [[nodiscard]] value_type& value() {
        assert(ok());
        return *value_;
    }
    [[nodiscard]] const value_type& value() const {
        assert(ok());
        return *value_;
    }
    [[nodiscard]] const error& failure() const { return failure_; }

private:
    std::optional<value_type> value_;
    error failure_{};
};

// An empty result: std::nullopt on success.
using status = std::optional<error>;

[[nodiscard]] inline bool failed(const status& outcome) { return outcome.has_value(); }
[[nodiscard]] inline bool succeeded(const status& outcome) { return !outcome.has_value(); }

// Which file a name or an open file is, whatever name reached it: the device
// and inode, or the volume serial number and file index.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
};

// Which file an open file is, in terms that stay the same when its file
// system comes back after a restart, perhaps under another device number:
// the file system's own UUID where the system gives it (on btrfs the whole
// file system's, which its snapshots share, rather than the subvolume's;
// else its ID f_fsid),
// the inode and the file's birth time where the system keeps one (0 where it
// does not); on Windows the volume serial number and the file index.
struct lasting_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::int64_t birth = 0;
    friend bool operator==(const lasting_identity&, const lasting_identity&) = default;
};

// What one status call tells of an open file.
struct file_status {
    std::uint64_t size = 0;
    file_identity identity;
    // When the file's data last changed, in the system's own units: equal
    // readings mean no change in between.
    std::int64_t modified = 0;
    // Read-only in the DOS sense: no write permission at all, or the
    // read-only attribute.
    bool read_only = false;
};

// Memory for moving file data, in step with the system's memory pages: the
// system copies file data into and out of such a buffer about twice as fast
// as with one that starts elsewhere in a page.
class transfer_buffer {
public:
    explicit transfer_buffer(std::size_t size);
    transfer_buffer(transfer_buffer&& other) noexcept
        : bytes_(std::exchange(other.bytes_, {})), alignment_(other.alignment_) {}
    transfer_buffer& operator=(transfer_buffer&&) = delete;
    transfer_buffer(const transfer_buffer&) = delete;
    transfer_buffer& operator=(const transfer_buffer&) = delete;
    ~transfer_buffer();

    [[nodiscard]] std::span<std::byte> bytes() const { return bytes_; }

private:
    std::span<std::byte> bytes_;
    std::size_t alignment_;
};

class deletion_hold;
class directory_lock;

// Whether a file held for its deletion may go while another program has it
// open.
enum class other_holders {
    // It stays: they might write into a deleted file (the log, the backup).
    keep_it,
    // It goes all the same: a file of this program's own that no other
    // program writes to (the note file), which a reader may hold.
    do_not_matter,
};

// What one system keeps of an object of this layer: defined, and deleted,
// in that system's own file.
template <typename owner>
struct system_state;
template <typename owner>
struct system_state_deleter {
    void operator()(system_state<owner>* held) const;
};
template <typename owner>
using owned_system_state = std::unique_ptr<system_state<owner>, system_state_deleter<owner>>;

// How long a run waits for another run's lock at the most, in seconds; a
// lock not had by then fails with std::errc::timed_out.
inline constexpr int lock_wait_seconds = 60;

// The longest note a file keeps (file::read_note); the program's own are
// shorter.
inline constexpr std::size_t note_capacity = 256;

// Who may use a file that opening it makes.
enum class new_file {
    // Everyone the umask allows.
    usual,
    // Its owner alone (on POSIX; on Windows a new file takes its directory's
    // inherited access rules).
    owner_only,
};

// An open regular file. Move-only; the destructor closes it without a report,
// so callers that care about the close call close() themselves.
class file {
public:
    file() = default;
    file(file&& other) noexcept
        : handle_(std::exchange(other.handle_, no_handle)),
          created_(other.created_),
          written_(other.written_),
          lock_(std::move(other.lock_)) {}
    file& operator=(file&& other) noexcept;
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();

    // Fills buffer from offset; fewer bytes than buffer.size() come back only
    // where the file ends.
    [[nodiscard]] result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    // Writes all of bytes, continuing after short writes.
    [[nodiscard]] status write_all(std::span<const std::byte> bytes);
    // Writes all of bytes from offset on, in place, wherever the other
    // writes go; these bytes do not count in bytes_written.
    [[nodiscard]] status write_all_at(std::uint64_t offset, std::span<const std::byte> bytes);
    // How many bytes the writes through this file have put into it, a
    // failed write's part included.
    [[nodiscard]] std::uint64_t bytes_written() const { return written_; }
    // Moves everything written so far to stable storage.
    [[nodiscard]] status flush_to_disk();
    // Starts moving everything written so far to stable storage and returns
    // without waiting for it, so that the next flush_to_disk has less left to
    // wait for. Where the system cannot do that, it does nothing.
    [[nodiscard]] status start_flush();
    // Cuts the file back to length bytes.
    [[nodiscard]] status truncate(std::uint64_t length);
    [[nodiscard]] result<file_status> describe();
    // Whether the file still has a name in some directory, whichever: a
    // link left, and on Windows no deletion pending. A file renamed or
    // linked elsewhere has one; a file whose every name was deleted or
    // renamed over has none.
    [[nodiscard]] result<bool> has_a_name();
    [[nodiscard]] result<lasting_identity> identify_lastingly();
    // The identity as earlier versions took it, which the notes they left
    // carry: with f_fsid for the volume on every file system. XFS derives
    // f_fsid from the device number, so there it lasts only while the disk
    // keeps its number. On Windows the same as identify_lastingly.
    [[nodiscard]] result<lasting_identity> identify_as_earlier_versions();
    [[nodiscard]] status close();

    // Whether the call that opened the file made it.
    [[nodiscard]] bool created() const { return created_; }
    // Gives the file model's permission bits with its owner's write
    // permission, model's access ACL (or none, whatever the directory's
    // default ACL gave it) and, where this process may, model's owner and
    // group; where the ACL cannot be given, the owner's bits alone. On
    // Windows, where a new file takes its directory's inherited access rules,
    // it does nothing.
    [[nodiscard]] status take_access_of(file& model);

    // Waits until no other run of this program holds the file's lock, then
    // holds it until the file is closed; after lock_wait_seconds it fails
    // with std::errc::timed_out. The lock is the program's own, named after
    // the file's identity: the locks that other programs take on the file,
    // on its whole length or on any part of it, and those that flock(1) and
    // such guards take on the file or its directory, do not hold a run up
    // (on POSIX, a run that holds the file open for writing and may make the
    // name; platform_posix.cpp says where else). A file open only for
    // reading is locked against the runs that hold it open for writing.
    [[nodiscard]] status wait_for_lock();

    // A short note kept with the file itself, not in the directory (an
    // extended attribute, an NTFS named stream). It survives a crash. Where
    // the file system cannot keep notes, writing fails with
    // std::errc::not_supported and no note is ever found. A note too long to
    // be one of the program's own reads as empty.
    [[nodiscard]] result<std::optional<std::string>> read_note();
    [[nodiscard]] status write_note(std::string_view text);
    [[nodiscard]] status clear_note();

private:
    static constexpr std::intptr_t no_handle = -1;
    explicit file(std::intptr_t handle, bool created = false)
        : handle_(handle), created_(created) {}
    [[nodiscard]] bool is_open() const { return handle_ != no_handle; }
    std::intptr_t handle_ = no_handle;
    bool created_ = false;
    std::uint64_t written_ = 0;
    // The lock wait_for_lock took, where it is more than the handle.
    owned_system_state<file> lock_;

    friend result<file> open_for_reading(std::string_view name);
    friend result<file> open_for_appending(std::string_view name, new_file made);
    friend result<directory_lock> lock_current_directory(
        std::string_view report_name, std::initializer_list<std::string_view> other_names);
    friend result<file> open_for_rewriting(std::string_view name);
    friend class deletion_hold;
    friend result<deletion_hold> hold_for_deletion(std::string_view name, file& opened,
                                                   other_holders others);
};

// Opens an existing regular file for reading. Devices, pipes and directories
// are refused without waiting for a writer.
[[nodiscard]] result<file> open_for_reading(std::string_view name);

// Opens a regular file for writing at its end, and for reading where its
// permissions allow, creating it as made says if missing; a read-only file
// is refused. A file this program makes always has its owner's write
// permission, whatever the umask.
[[nodiscard]] result<file> open_for_appending(std::string_view name,
                                              new_file made = new_file::usual);

// Opens a regular file for writing, creating it if missing, without
// emptying it (the caller truncates it once it knows the file may go); a
// read-only file is refused.
[[nodiscard]] result<file> open_for_rewriting(std::string_view name);

// What name itself is, without following a link; a link has an identity of
// its own.
[[nodiscard]] result<file_identity> identity_of(std::string_view name);

// What a name is, seen without following a link.
enum class name_kind { regular_file, directory, link, fifo, device, other };

[[nodiscard]] result<name_kind> kind_of(std::string_view name);

// What a failure to open or look at a file says, in the terms a run tells
// the operator.
enum class failure_kind { missing, denied, in_use, other };

[[nodiscard]] failure_kind kind_of_failure(const error& failure);

// An open file held for its deletion. While it is held no other program can
// open the file (on POSIX where the system grants a lease on it, and always
// on Windows), so nothing another program writes can go with the file.
class deletion_hold {
public:
    // A hold moved from holds nothing.
    deletion_hold(deletion_hold&& other) noexcept = default;
    deletion_hold& operator=(deletion_hold&&) = delete;
    deletion_hold(const deletion_hold&) = delete;
    deletion_hold& operator=(const deletion_hold&) = delete;
    ~deletion_hold();

    // Deletes the file, provided that its name still reaches the very file
    // that was opened, that it is not read-only (std::errc::permission_denied)
    // and that no other program has asked for it meanwhile; otherwise it
    // stays. The last of these checks comes last, right before the deletion.
    // On POSIX where no lease was granted, no other process may have the
    // file open either, as a look through every process's open files shows;
    // where not every process can be seen and examined, the file stays
    // (std::errc::device_or_resource_busy). On Windows the file opened is
    // closed with its deletion, which is when it goes; closing it again does
    // nothing.
    [[nodiscard]] status remove();

    // Whether a program asked for the file while it was being deleted, and
    // so opened the deleted file, in the moment between the last check and
    // the deletion (on POSIX only; a lease makes such an open wait for the
    // hold to end).
    [[nodiscard]] bool opened_in_the_deletion();

    // Whether a program that opens the file while it is held waits for the
    // hold to end (a lease on POSIX) rather than fails (Windows), so that
    // holding the file a little longer costs it nothing.
    [[nodiscard]] static bool others_wait();

    // Ends the hold, lets such a program in, and waits, for about a second
    // at the most, until no other program has the deleted file open any
    // more, so that whatever it wrote there can still be read through the
    // file opened. False where one has it open still.
    [[nodiscard]] bool wait_until_let_go();

private:
    // How one try at keeping every other program away from the file went.
    enum class attempt { alone, busy, unguarded };

    deletion_hold(owned_system_state<deletion_hold> held, std::string_view name,
                  file_identity expected, file& opened, other_holders others)
        : state_(std::move(held)),
          name_(name),
          expected_(expected),
          opened_(&opened),
          others_(others) {}

    // The per-system steps of a hold, on which hold_for_deletion and remove
    // are built. begin readies opened, which name reached, to be held; try_once
    // tries once to keep other programs away; hand_back gives opened back to
    // the caller, held alone or not; still_alone tells whether no other
    // program has asked for the file since; delete_held deletes it; let_go
    // ends a hold that deleted nothing, and gives the caller its file back
    // as it had it.
    static result<owned_system_state<deletion_hold>> begin(std::string_view name,
                                                           file_identity expected, file& opened);
    static result<attempt> try_once(system_state<deletion_hold>& held, other_holders others);
    static void hand_back(system_state<deletion_hold>& held, file& opened, bool alone);
    static void let_go(system_state<deletion_hold>& held, file& opened);
    [[nodiscard]] bool still_alone();
    [[nodiscard]] status delete_held();

    owned_system_state<deletion_hold> state_;
    std::string name_;
    file_identity expected_;
    file* opened_;
    other_holders others_;
    bool deleted_ = false;

    friend result<deletion_hold> hold_for_deletion(std::string_view name, file& opened,
                                                   other_holders others);
};

// Holds opened, which name reached, for its deletion. Fails with
// std::errc::device_or_resource_busy while another program has the file
// open, after trying again for about a tenth of a second in case it has the
// file open only for a moment, and when name no longer reaches opened.
// opened must stay open while the hold lasts, and reads on through the hold.
// On Windows it is opened again, sharing nothing, for the hold; where the
// hold fails it is opened again as before, or, where its name no longer
// reaches it, for its status alone, so that it is never left closed. A file
// whose other holders do not matter is, on POSIX, held by its name check
// alone.
[[nodiscard]] result<deletion_hold> hold_for_deletion(
    std::string_view name, file& opened, other_holders others = other_holders::keep_it);

// Whether this process may delete name from the current directory, as far
// as the directory's permissions (on Windows the file's access rules) go;
// whether the file is read-only is not asked.
[[nodiscard]] result<bool> may_delete(std::string_view name);

// Moves the current directory's entries (files just created) to stable
// storage. Where the system keeps directories durable by itself this does
// nothing.
[[nodiscard]] status flush_current_directory();

// Holds the current directory for this run alone until destroyed: a second
// run there waits, whichever name of the directory it came by and whoever
// runs it, for lock_wait_seconds at the most, and then fails with
// std::errc::timed_out. On POSIX the lock is file::wait_for_lock on the run
// report, report_name, which every run makes anyway, so that it leaves
// nothing behind and meets every run that can reach the report; on Windows
// it is a mutex named after the directory. A report that is one of
// other_names under another name is not locked, so that the lock never
// stands in the way of what the run does with that file.
class directory_lock {
public:
    directory_lock() = default;
    directory_lock(directory_lock&& other) noexcept = default;
    directory_lock& operator=(directory_lock&&) = delete;
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    ~directory_lock();

private:
    explicit directory_lock(owned_system_state<directory_lock> held) : state_(std::move(held)) {}
    owned_system_state<directory_lock> state_;

    friend result<directory_lock> lock_current_directory(
        std::string_view report_name, std::initializer_list<std::string_view> other_names);
};

[[nodiscard]] result<directory_lock> lock_current_directory(
    std::string_view report_name, std::initializer_list<std::string_view> other_names);

// The local date and time of day, read in one go.
struct date_time {
    int year;    // e.g. 1994
    int month;   // 1 to 12
    int day;     // 1 to 31
    int hour;    // 0 to 23
    int minute;  // 0 to 59
    int second;  // 0 to 60
};

[[nodiscard]] date_time local_time();

// Makes the process safe to run: the standard streams present (so no file
// opened later takes their place), and neither a console reader that has gone
// nor a file size limit able to end the run (a write then fails instead).
void prepare_process();

enum class console_stream { output, error };

// Writes raw bytes to standard output or standard error.
[[nodiscard]] status console_write(console_stream stream, std::span<const std::byte> bytes);

// The line end of the system's own text, which scripts and other programs
// read: LF on POSIX, CR LF on Windows.
[[nodiscard]] std::string_view system_line_end();

// Whether standard error is the systemd journal's stream: systemd names that
// stream's device and inode in JOURNAL_STREAM, and standard error is that
// very file. Never on Windows.
[[nodiscard]] bool standard_error_is_journal();

// Whether standard error is a terminal (a console on Windows), where a line
// redrawn in place can be shown.
[[nodiscard]] bool standard_error_is_terminal();

// Whether the system's programs take their switches in any case (Windows:
// /HELP is /help) or only as spelled (POSIX).
[[nodiscard]] bool switches_ignore_case();

}  // namespace platform
