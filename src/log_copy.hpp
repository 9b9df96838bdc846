// The copy of one log onto the end of the backup, from a given place in the
// log, through the DOS text rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "copy_note.hpp"
#include "dos_text.hpp"
#include "platform.hpp"

namespace backup {

// How copying, or a step of it, ended. Whether the log is still the text
// that was copied is a question of its own (log_copy::check_unchanged).
enum class copy_outcome { copied, read_failed, write_failed };

// What the log holds where the copy read it.
enum class log_state { unchanged, changed, unreadable };

// Told how far a copy has read the log, once for every buffer it copies,
// so that it can show the copy's progress; it must be quick.
class copy_observer {
public:
    copy_observer() = default;
    copy_observer(const copy_observer&) = default;
    copy_observer& operator=(const copy_observer&) = default;
    virtual void copied_to(std::uint64_t log_offset) = 0;

protected:
    ~copy_observer() = default;
};

class log_copy {
public:
    log_copy(platform::file& log, platform::file& backup, const copy_start& start,
             copy_observer* observer = nullptr);

    // Appends the log's text, up to its end as it is now, and flushes it.
    copy_outcome copy_to_end_of_text();

    // Copies whatever arrived in the log since the last flush, flushing each
    // time, as long as something did. Stops, with the copy standing as it
    // is, as soon as the log is no longer the text that was being copied, or
    // once arrivals have been followed for about two seconds, so that a
    // logger faster than the disk cannot keep a run from ending.
    copy_outcome copy_arrivals();

    // Copies whatever the log holds past what was copied, and flushes it,
    // however long arrivals were followed: once the log has no name, what is
    // in it now is the last of its text, and no later run can reach it.
    copy_outcome copy_last_of_text();

    // Whether the log has no text beyond what was copied.
    [[nodiscard]] bool nothing_arrived();

    // Whether the log still holds, where it was read, what the copy read:
    // not cut short, the same where the copy began and just before the end
    // of what was read, and, where a Ctrl-Z ended the text, that Ctrl-Z, so
    // that no text written over it is lost.
    log_state check_unchanged();

    // Where the text copied so far ends in the log: how far it was read, or
    // the place of the Ctrl-Z that ended it.
    [[nodiscard]] std::uint64_t text_end() const { return text_end_; }
    [[nodiscard]] bool ended() const { return text_ended_ || copier_.ended(); }
    // Whether copy_arrivals stopped before the end of the log's text: the
    // log was no longer the text that was being copied, or arrivals kept
    // coming for too long. Such a log stays.
    [[nodiscard]] bool stopped_early() const { return seen_changed_ || followed_too_long_; }

private:
    copy_outcome copy_what_is_there();
    copy_outcome flush();
    void remember(std::span<const std::byte> raw);
    log_state compare(std::uint64_t offset, const std::vector<std::byte>& sample);

    platform::file& log_;
    platform::file& backup_;
    copy_observer* observer_;
    platform::transfer_buffer input_;
    platform::transfer_buffer scratch_;
    dos_text::copier copier_;
    const std::uint64_t start_;
    std::uint64_t unflushed_ = 0;
    std::uint64_t text_end_;
    // How much the last copy_what_is_there read of the log.
    std::uint64_t last_read_ = 0;
    const bool text_ended_;
    bool seen_changed_ = false;
    bool followed_too_long_ = false;
    // Until when arrivals are followed; set when they are first looked for.
    std::optional<std::chrono::steady_clock::time_point> following_ends_;
    std::vector<std::byte> head_;
    std::vector<std::byte> tail_;
};

}  // namespace backup
