// How runs of this program keep out of each other's way: the lock on a file
// and the lock on the current directory.
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/files.hpp"
#include "platform/results.hpp"
#include "platform/system_state.hpp"

namespace platform {

// How long a run waits for another run's lock at the most, in seconds; a
// lock not had by then fails with std::errc::timed_out.
inline constexpr int lock_wait_seconds = 60;

// file::wait_for_lock waits until no other run of this program holds the
// file's lock, then holds it until the file is closed; after
// lock_wait_seconds it fails with std::errc::timed_out. The lock is the
// program's own, named after the file's identity: the locks that other
// programs take on the file, on its whole length or on any part of it, and
// those that flock(1) and such guards take on the file or its directory, do
// not hold a run up (on POSIX, a run that holds the file open for writing
// and may make the name; platform/posix/locks.cpp says where else). A file
// open only for reading is locked against the runs that hold it open for
// writing.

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

}  // namespace platform
