// Reading, writing and clearing the backup's note in its place: an attribute
// of the backup, or the note file beside it.
#include "note_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <thread>

#include "file_names.hpp"
#include "identity_checks.hpp"

namespace backup {
namespace {

// The note file holds the note's text padded with NULs to this length. Each
// note is then written in place in one go, over the one before, so that no
// moment finds the file empty or holding the end of an earlier, longer note.
constexpr std::size_t note_file_size = 256;

platform::error not_supported() { return {std::make_error_code(std::errc::not_supported)}; }

}  // namespace

bool note_store::is_note_file_only(platform::file& note, platform::file* log) {
    if (is_one_of(note, {source_log_name, backup_file_name, report_name})) return false;
    if (same_file(note, backup_)) return false;
    return log == nullptr || !same_file(note, *log);
}

std::optional<platform::file> note_store::find_note_file(platform::file* log) {
    auto opened = platform::open_for_reading(note_file_name);
    if (!opened.ok() || !is_note_file_only(opened.value(), log)) return std::nullopt;
    return std::move(opened.value());
}

// Another program's hold, a scanner's say, is usually short: it is waited
// for about a tenth of a second, as a hold for deletion is.
platform::result<std::optional<platform::file>> note_store::find_held_note_file(
    platform::file& log) {
    constexpr int attempts = 10;
    constexpr auto pause = std::chrono::milliseconds(10);
    for (int attempt = 1;; ++attempt) {
        auto opened = platform::open_for_reading(note_file_name);
        if (opened.ok()) {
            if (!is_note_file_only(opened.value(), &log)) return std::optional<platform::file>();
            return std::optional<platform::file>(std::move(opened.value()));
        }
        if (platform::kind_of_failure(opened.failure()) != platform::failure_kind::in_use)
            return std::optional<platform::file>();
        if (attempt == attempts)
            return platform::error{std::make_error_code(std::errc::device_or_resource_busy)};
        std::this_thread::sleep_for(pause);
    }
}

platform::result<std::optional<std::string>> note_store::read(platform::file& log) {
    auto text = backup_.read_note();
    if (!text.ok() || text.value()) return text;
    auto held = find_held_note_file(log);
    if (!held.ok()) return held.failure();
    auto& found = held.value();
    if (!found) return std::optional<std::string>();
    auto described = found->describe();
    if (!described.ok()) return described.failure();
    note_file_ = described.value().identity;
    // One byte more than a note of the program's own shows a longer one,
    // which is no note of its own.
    std::array<std::byte, note_file_size + 1> stored{};
    auto count = found->read_at(0, stored);
    if (!count.ok()) return count.failure();
    if (count.value() > note_file_size) return std::optional<std::string>(std::string());
    const auto* first = reinterpret_cast<const char*>(stored.data());
    const auto* end = std::find(first, first + count.value(), '\0');
    return std::optional<std::string>(std::string(first, end));
}

platform::status note_store::write(std::string_view text, platform::file& log) {
    if (kind_ != kind::note_file) {
        auto failure = backup_.write_note(text);
        if (platform::succeeded(failure)) {
            kind_ = kind::attribute;
            return backup_.flush_to_disk();
        }
        if (failure->code != std::errc::not_supported) return failure;
    }
    return write_note_file(text, log);
}

// A note file that cannot be opened as one of the program's own is someone
// else's, and the copy goes on without a note, as on a file system that
// keeps none; so it does where the note file cannot be made. But a note
// file of the program's own that can be read and not written (another
// program has it open sharing no writing, past the brief retry of the open,
// or its permissions forbid writing) holds a note that the next run would
// read and this run cannot replace: that stops the copy.
platform::status note_store::write_note_file(std::string_view text, platform::file& log) {
    if (text.size() > note_file_size) return not_supported();
    auto opened = platform::open_for_rewriting(note_file_name);
    if (!opened.ok()) {
        auto found = find_held_note_file(log);
        if (!found.ok()) return found.failure();
        if (found.value()) return opened.failure();
        return not_supported();
    }
    if (!is_note_file_only(opened.value(), &log)) return not_supported();
    platform::file& note = opened.value();
    auto described = note.describe();
    if (!described.ok()) return described.failure();
    if (note_file_ && *note_file_ != described.value().identity) return not_supported();
    note_file_ = described.value().identity;
    kind_ = kind::note_file;
    std::array<std::byte, note_file_size> padded{};
    std::transform(text.begin(), text.end(), padded.begin(),
                   [](char each) { return static_cast<std::byte>(each); });
    if (auto failure = note.write_all_at(0, padded); platform::failed(failure)) return failure;
    if (described.value().size > note_file_size) {
        if (auto failure = note.truncate(note_file_size); platform::failed(failure)) return failure;
    }
    if (auto failure = note.flush_to_disk(); platform::failed(failure)) return failure;
    if (auto failure = note.close(); platform::failed(failure)) return failure;
    // An earlier run, killed before it flushed the directory, may have left
    // the entry of a note file this run merely found.
    if (!entry_flushed_) {
        if (auto failure = platform::flush_current_directory(); platform::failed(failure))
            return failure;
        entry_flushed_ = true;
    }
    return std::nullopt;
}

// The note file goes only while its name still reaches the very file this
// run read or wrote, and that file is still no other of the run's files.
platform::status note_store::hold_note_file() {
    if (!note_file_ || note_hold_) return std::nullopt;
    auto found = find_note_file(nullptr);
    if (!found) return std::nullopt;
    auto described = found->describe();
    if (!described.ok()) return described.failure();
    if (described.value().identity != *note_file_) return std::nullopt;
    held_note_file_.emplace(std::move(*found));
    // A reader of the note file, a backup agent say, loses nothing when it
    // goes.
    auto hold = platform::hold_for_deletion(note_file_name, *held_note_file_,
                                            platform::other_holders::do_not_matter);
    if (!hold.ok()) {
        held_note_file_.reset();
        return hold.failure();
    }
    note_hold_.emplace(std::move(hold.value()));
    return std::nullopt;
}

platform::status note_store::remove_note_file() {
    if (auto failure = hold_note_file(); platform::failed(failure)) return failure;
    if (!note_hold_) return std::nullopt;
    platform::status outcome = note_hold_->remove();
    note_hold_.reset();
    held_note_file_.reset();
    return outcome;
}

bool note_store::hold_for_clearing() { return platform::succeeded(hold_note_file()); }

platform::status note_store::clear() {
    platform::status outcome;
    if (kind_ == kind::attribute) outcome = backup_.clear_note();
    if (note_file_) {
        if (auto failure = remove_note_file();
            platform::failed(failure) && platform::succeeded(outcome))
            outcome = failure;
    }
    return outcome;
}

void note_store::clear_left_over() {
    (void)backup_.clear_note();
    auto found = find_note_file(nullptr);
    if (!found) return;
    auto described = found->describe();
    if (!described.ok()) return;
    note_file_ = described.value().identity;
    found.reset();
    (void)remove_note_file();
}

}  // namespace backup
