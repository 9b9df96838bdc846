// Judging one note an earlier run left: whether the backup's bytes prove it,
// where the copy starts, and what of a torn piece is cut.
#include "note_judgement.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "dos_text.hpp"

namespace backup {
namespace {

constexpr std::size_t piece_size = std::size_t{64} * 1024;

// Whether the backup holds exactly text at offset at.
platform::result<bool> backup_holds(platform::file& backup, std::uint64_t at,
                                    std::span<const std::byte> text) {
    std::vector<std::byte> stored(text.size());
    auto found = backup.read_at(at, stored);
    if (!found.ok()) return found.failure();
    return found.value() == text.size() && std::equal(text.begin(), text.end(), stored.begin());
}

// A byte of the copy as it should be, or the zero that a write torn by a
// crash leaves where a piece of it did not reach the disk while a later
// piece, or the file's new length, did.
bool copied_or_torn(std::byte wanted, std::byte held) {
    return held == wanted || held == std::byte{0};
}

// Whether the backup holds text at offset at, but for zeros a torn write
// left; room holds at least text.size() bytes.
platform::result<bool> backup_holds_torn(platform::file& backup, std::uint64_t at,
                                         std::span<const std::byte> text,
                                         std::span<std::byte> room) {
    const auto stored = room.first(text.size());
    auto found = backup.read_at(at, stored);
    if (!found.ok()) return found.failure();
    return found.value() == text.size() &&
           std::equal(text.begin(), text.end(), stored.begin(), copied_or_torn);
}

// The text that the log's raw bytes [from, to), at most sample_size of them,
// give; nothing where the log no longer holds them all.
platform::result<std::optional<std::vector<std::byte>>> text_of(platform::file& log,
                                                                std::uint64_t from,
                                                                std::uint64_t to) {
    std::array<std::byte, sample_size> raw{};
    const auto wanted = std::span(raw).first(to - from);
    auto count = log.read_at(from, wanted);
    if (!count.ok()) return count.failure();
    if (count.value() != wanted.size()) return std::optional<std::vector<std::byte>>();
    std::array<std::byte, dos_text::copier::output_room(sample_size)> scratch{};
    dos_text::copier copier;
    const auto text = copier.translate(wanted, scratch);
    return std::optional(std::vector<std::byte>(text.begin(), text.end()));
}

// A backup that may be written but not read cannot be checked, and its note
// counts for nothing.
platform::result<bool> unless_unreadable(platform::result<bool> ours) {
    if (!ours.ok() && is_permission_denied(ours.failure())) return false;
    return ours;
}

}  // namespace

bool is_permission_denied(const platform::error& failure) {
    return failure.code == std::errc::permission_denied ||
           failure.code == std::errc::operation_not_permitted;
}

// Whether the backup's bytes from backup_from to its end are what the log's
// raw bytes from log_from give under the DOS text rules, as far as the log
// reaches, each byte either that byte of the text or a zero that a torn write
// left in its place. The rules turn each byte on its own, so any stretch of
// the log can be turned without what came before it.
platform::result<bool> note_judgement::holds_copy_of(std::uint64_t backup_from,
                                                     std::uint64_t log_from) {
    std::vector<std::byte> raw(piece_size);
    std::vector<std::byte> scratch(dos_text::copier::output_room(piece_size));
    std::vector<std::byte> stored(dos_text::copier::output_room(piece_size));
    dos_text::copier copier;
    while (backup_from < backup_length_) {
        if (copier.ended()) return false;
        auto count = log_.read_at(log_from, raw);
        if (!count.ok()) return count.failure();
        if (count.value() == 0) return false;
        log_from += count.value();
        auto text = copier.translate({raw.data(), count.value()}, scratch);
        text = text.first(std::min<std::uint64_t>(text.size(), backup_length_ - backup_from));
        auto ours = backup_holds_torn(backup_, backup_from, text, stored);
        if (!ours.ok() || !ours.value()) return ours;
        backup_from += text.size();
    }
    return true;
}

// Whether the backup, from the noted origin to backup_end, is exactly the
// text of the log from its start to log_end: one read of each, piece by
// piece. A Ctrl-Z in that stretch of the log would have ended the copy
// before it, so the log is then another text.
platform::result<bool> note_judgement::holds_whole_copy(std::uint64_t backup_end,
                                                        std::uint64_t log_end) {
    std::uint64_t backup_from = record_.backup_origin;
    if (backup_from > backup_end) return false;
    std::vector<std::byte> raw(piece_size);
    std::vector<std::byte> scratch(dos_text::copier::output_room(piece_size));
    std::vector<std::byte> stored(dos_text::copier::output_room(piece_size));
    dos_text::copier copier;
    for (std::uint64_t log_from = 0; log_from < log_end;) {
        const auto wanted =
            std::span(raw).first(std::min<std::uint64_t>(raw.size(), log_end - log_from));
        auto count = log_.read_at(log_from, wanted);
        if (!count.ok()) return count.failure();
        if (count.value() != wanted.size()) return false;
        log_from += wanted.size();
        const auto text = copier.translate(wanted, scratch);
        if (copier.ended() || text.size() > backup_end - backup_from) return false;
        const auto held = std::span(stored).first(text.size());
        auto found = backup_.read_at(backup_from, held);
        if (!found.ok()) return found.failure();
        if (found.value() != text.size() || !std::equal(text.begin(), text.end(), held.begin()))
            return false;
        backup_from += text.size();
    }
    return backup_from == backup_end;
}

// Whether the backup, from the noted origin to backup_end, begins and ends
// as the text of the log up to log_end does.
platform::result<bool> note_judgement::holds_both_ends_of(std::uint64_t backup_end,
                                                          std::uint64_t log_end) {
    const std::uint64_t origin = record_.backup_origin;
    if (origin > backup_end) return false;
    const std::uint64_t sample = std::min<std::uint64_t>(sample_size, log_end);
    auto head = text_of(log_, 0, sample);
    if (!head.ok()) return head.failure();
    auto tail = text_of(log_, log_end - sample, log_end);
    if (!tail.ok()) return tail.failure();
    if (!head.value() || !tail.value()) return false;
    if (head.value()->size() > backup_end - origin || tail.value()->size() > backup_end - origin)
        return false;
    auto first = backup_holds(backup_, origin, *head.value());
    if (!first.ok() || !first.value()) return first;
    return backup_holds(backup_, backup_end - tail.value()->size(), *tail.value());
}

// An unfinished copy's text after the noted length is cut off, where it is
// the start of what this log's text gives from the noted place, zeros a torn
// write left in it included. A copy that
// went on from where earlier runs had got to counts only where the backup
// still holds what those runs copied.
platform::result<copy_start> note_judgement::unfinished() {
    if (record_.backup_length > backup_length_) return as_if_no_note_;
    if (record_.log_start > 0) {
        auto copied =
            unless_unreadable(holds_both_ends_of(record_.backup_length, record_.log_start));
        if (!copied.ok()) return copied.failure();
        if (!copied.value()) return as_if_no_note_;
    }
    auto ours = unless_unreadable(holds_copy_of(record_.backup_length, record_.log_start));
    if (!ours.ok()) return ours.failure();
    if (!ours.value()) return as_if_no_note_;
    if (auto failure = backup_.truncate(record_.backup_length); platform::failed(failure))
        return *failure;
    if (auto failure = backup_.flush_to_disk(); platform::failed(failure)) return *failure;
    return copy_start{
        .backup_length = record_.backup_length,
        .log_offset = record_.log_start,
        .text_ended = false,
        .backup_origin = record_.log_start > 0 ? record_.backup_origin : record_.backup_length};
}

// A finished copy counts only while the backup ends where it ended, holds
// the log's text at both ends of the copy, and the log still holds it where
// it was read. Where the text ended at a Ctrl-Z that is still there, nothing
// after it counts; where new text has overwritten the Ctrl-Z, that is what
// is left to copy.
platform::result<copy_start> note_judgement::complete() {
    const std::uint64_t log_length = log_status_.size;
    if (record_.backup_length != backup_length_ || log_length < record_.log_end)
        return as_if_no_note_;
    auto copied = unless_unreadable(holds_both_ends_of(record_.backup_length, record_.log_end));
    if (!copied.ok()) return copied.failure();
    if (!copied.value()) return as_if_no_note_;
    copy_start after_the_copy{.backup_length = backup_length_,
                              .log_offset = record_.log_end,
                              .text_ended = false,
                              .backup_origin = record_.backup_origin};
    if (record_.text_ended) {
        if (log_length == record_.log_end) return after_the_copy;
        std::array<std::byte, 1> at_the_end{};
        auto count = log_.read_at(record_.log_end, at_the_end);
        if (!count.ok()) return count.failure();
        after_the_copy.text_ended = count.value() == 1 && at_the_end[0] == dos_text::end_of_text;
        return after_the_copy;
    }
    // A log of the same length may have been rewritten in place, and its
    // time does not tell: times move in clock ticks, and a write through a
    // mapping of the log moves them not at all. So the whole copy is
    // compared with it, whatever its time says; a log rewritten in place is
    // then copied whole again.
    if (log_length == record_.log_end) {
        auto same = unless_unreadable(holds_whole_copy(record_.backup_length, record_.log_end));
        if (!same.ok()) return same.failure();
        if (!same.value()) return as_if_no_note_;
    }
    return after_the_copy;
}

platform::result<bool> names_the_log(const platform::lasting_identity& noted, platform::file& log) {
    auto identity = log.identify_lastingly();
    if (!identity.ok()) return identity.failure();
    if (noted == identity.value()) return true;
    auto earlier = log.identify_as_earlier_versions();
    if (!earlier.ok()) return earlier.failure();
    return noted == earlier.value();
}

}  // namespace backup
