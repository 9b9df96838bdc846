// Deleting a file only when it is shown safe, as every system does it: the
// hold tried again while another program has the file for a moment, the
// name checked against the file opened, and the checks in their order.
#include <chrono>
#include <thread>

#include "platform/deletion.hpp"
#include "platform/identity.hpp"
#include "platform/primitives.hpp"

namespace platform {

deletion_hold::~deletion_hold() {
    if (state_ && !deleted_) let_go(*state_, *opened_);
}

namespace {

error busy() { return {std::make_error_code(std::errc::device_or_resource_busy)}; }

// What a name reaches at this moment, beside the file that was opened.
enum class name_reaches { the_file, another_file, nothing };

// A name that is now a link reaches a file of its own, so it too reaches
// another file.
result<name_reaches> what_name_reaches(std::string_view name, file_identity expected) {
    auto named = identity_of(name);
    if (!named.ok()) {
        if (primitives::reports_missing_file(named.failure())) return name_reaches::nothing;
        return named.failure();
    }
    return named.value() == expected ? name_reaches::the_file : name_reaches::another_file;
}

// A name that no longer reaches the file opened fails as a missing name
// does, whether it reaches another file or nothing at all.
status still_names_the_file(std::string_view name, file_identity expected) {
    auto reached = what_name_reaches(name, expected);
    if (!reached.ok()) return reached.failure();
    switch (reached.value()) {
        case name_reaches::the_file:
            return std::nullopt;
        case name_reaches::another_file:
            return error{std::make_error_code(std::errc::no_such_file_or_directory)};
        case name_reaches::nothing:
            return primitives::missing_file();
    }
    return primitives::missing_file();
}

}  // namespace

// A logger that opens the file for each line has it open only for moments,
// so a file that another program has open is tried again for about a tenth
// of a second.
result<deletion_hold> hold_for_deletion(std::string_view name, file& opened, other_holders others) {
    constexpr int attempts = 10;
    constexpr auto pause = std::chrono::milliseconds(10);
    auto described = opened.describe();
    if (!described.ok()) return described.failure();
    const file_identity expected = described.value().identity;
    auto held = deletion_hold::begin(name, expected, opened);
    if (!held.ok()) return held.failure();
    deletion_hold hold(std::move(held.value()), name, expected, opened, others);
    for (int attempt = 1;; ++attempt) {
        auto tried = deletion_hold::try_once(*hold.state_, others);
        if (tried.ok() && tried.value() != deletion_hold::attempt::busy) break;
        if (!tried.ok() || attempt == attempts) {
            deletion_hold::hand_back(*hold.state_, opened, false);
            hold.state_.reset();
            return tried.ok() ? busy() : tried.failure();
        }
        std::this_thread::sleep_for(pause);
    }
    deletion_hold::hand_back(*hold.state_, opened, true);
    if (auto failure = still_names_the_file(name, expected); failed(failure)) return *failure;
    return hold;
}

// A file that another program has asked for since it was held would be
// deleted under it, and the program would write into a deleted file. So
// that check is the last before the deletion, with nothing in between.
status deletion_hold::remove() { return remove_as({}); }

status deletion_hold::set_aside(std::string_view set_aside_name) {
    return remove_as(set_aside_name);
}

status deletion_hold::remove_as(std::string_view set_aside_name) {
    if (auto failure = still_names_the_file(name_, expected_); failed(failure)) return failure;
    auto described = opened_->describe();
    if (!described.ok()) return described.failure();
    if (described.value().read_only)
        return error{std::make_error_code(std::errc::permission_denied)};
    if (!still_alone()) return busy();
    if (auto failure = delete_held(set_aside_name); failed(failure)) return failure;
    deleted_ = true;
    return std::nullopt;
}

// Another program may have put a file of its own under the name since, and
// that file is not this run's to delete.
status deletion_hold::remove_set_aside() {
    if (set_aside_.empty()) return std::nullopt;
    if (auto failure = still_names_the_file(set_aside_, expected_); failed(failure)) return failure;
    if (auto failure = delete_name(set_aside_); failed(failure)) return failure;
    set_aside_.clear();
    return std::nullopt;
}

// The program that broke the lease opens the file only once the lease is
// released, and may not run at once, so a lease had again proves nothing
// until it has been seen: holding the file open, or having written to it.
bool deletion_hold::wait_until_let_go() {
    constexpr int attempts = 100;
    constexpr auto pause = std::chrono::milliseconds(10);
    auto before = opened_->describe();
    bool seen = false;
    for (int round = 1; round <= attempts; ++round) {
        let_go(*state_, *opened_);
        std::this_thread::sleep_for(pause);
        auto tried = try_once(*state_, others_);
        if (!tried.ok() || tried.value() == attempt::unguarded) return false;
        if (tried.value() == attempt::busy) {
            seen = true;
            continue;
        }
        auto now = opened_->describe();
        if (seen || (before.ok() && now.ok() && now.value().size != before.value().size))
            return true;
    }
    let_go(*state_, *opened_);
    return false;
}

}  // namespace platform
