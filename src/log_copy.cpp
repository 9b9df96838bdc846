// Copying the log's text onto the backup, in page-aligned buffers, and
// telling whether the log is still the text that was copied.
#include "log_copy.hpp"

#include <algorithm>
#include <array>

namespace backup {
namespace {

constexpr std::size_t copy_buffer_size = std::size_t{256} * 1024;

// The backup is sent on its way to the disk every so many bytes, so that the
// disk works while the copy goes on rather than only in the final flush.
constexpr std::uint64_t flush_ahead_size = std::uint64_t{8} * 1024 * 1024;

const std::vector<std::byte> end_mark{dos_text::end_of_text};

}  // namespace

log_copy::log_copy(platform::file& log, platform::file& backup, const copy_start& start,
                   copy_observer* observer)
    : log_(log),
      backup_(backup),
      observer_(observer),
      input_(copy_buffer_size),
      scratch_(dos_text::copier::output_room(copy_buffer_size)),
      start_(start.log_offset),
      text_end_(start.log_offset),
      text_ended_(start.text_ended) {}

copy_outcome log_copy::copy_to_end_of_text() {
    if (const copy_outcome outcome = copy_what_is_there(); outcome != copy_outcome::copied)
        return outcome;
    return flush();
}

copy_outcome log_copy::copy_arrivals() {
    constexpr auto following_time = std::chrono::seconds(2);
    if (!following_ends_) following_ends_ = std::chrono::steady_clock::now() + following_time;
    for (;;) {
        if (ended()) return copy_outcome::copied;
        if (std::chrono::steady_clock::now() >= *following_ends_) {
            followed_too_long_ = true;
            return copy_outcome::copied;
        }
        const log_state found = check_unchanged();
        if (found == log_state::unreadable) return copy_outcome::read_failed;
        if (found == log_state::changed) {
            seen_changed_ = true;
            return copy_outcome::copied;
        }
        if (const copy_outcome outcome = copy_what_is_there(); outcome != copy_outcome::copied)
            return outcome;
        if (last_read_ == 0) return copy_outcome::copied;
        if (const copy_outcome outcome = flush(); outcome != copy_outcome::copied) return outcome;
    }
}

copy_outcome log_copy::copy_last_of_text() {
    if (ended()) return copy_outcome::copied;
    if (const copy_outcome outcome = copy_what_is_there(); outcome != copy_outcome::copied)
        return outcome;
    return flush();
}

bool log_copy::nothing_arrived() {
    if (ended()) return true;
    auto described = log_.describe();
    return described.ok() && described.value().size == text_end_;
}

log_state log_copy::check_unchanged() {
    auto size = log_.describe();
    if (!size.ok()) return log_state::unreadable;
    if (size.value().size < text_end_) return log_state::changed;
    if (const log_state found = compare(start_, head_); found != log_state::unchanged) return found;
    if (ended()) {
        if (const log_state found = compare(text_end_, end_mark); found != log_state::unchanged)
            return found;
    }
    // A short copy's end lies within its start, which was just compared.
    if (text_end_ - start_ <= head_.size()) return log_state::unchanged;
    return compare(text_end_ - tail_.size(), tail_);
}

copy_outcome log_copy::copy_what_is_there() {
    last_read_ = 0;
    const std::span<std::byte> input = input_.bytes();
    while (!ended()) {
        auto read = log_.read_at(text_end_, input);
        if (!read.ok()) return copy_outcome::read_failed;
        if (read.value() == 0) break;
        const std::span<const std::byte> raw = input.first(read.value());
        auto text = copier_.translate(raw, scratch_.bytes());
        remember(raw.first(copier_.taken()));
        last_read_ += copier_.taken();
        if (platform::failed(backup_.write_all(text))) return copy_outcome::write_failed;
        unflushed_ += text.size();
        if (observer_ != nullptr) observer_->copied_to(text_end_);
        if (unflushed_ >= flush_ahead_size) {
            if (platform::failed(backup_.start_flush())) return copy_outcome::write_failed;
            unflushed_ = 0;
        }
    }
    return copy_outcome::copied;
}

copy_outcome log_copy::flush() {
    if (platform::failed(backup_.flush_to_disk())) return copy_outcome::write_failed;
    unflushed_ = 0;
    return copy_outcome::copied;
}

// Raw text of the log, sample_size bytes of it, is kept from where the copy
// began and from just before the point it has reached. A log that was only
// appended to still holds it where it was read; one that was cut short and
// written anew, in place or by a new file renamed over it, almost never
// does.
void log_copy::remember(std::span<const std::byte> raw) {
    if (head_.size() < sample_size) {
        const auto wanted = raw.first(std::min(sample_size - head_.size(), raw.size()));
        head_.insert(head_.end(), wanted.begin(), wanted.end());
    }
    if (raw.size() >= sample_size) tail_.clear();
    const auto kept = raw.last(std::min(raw.size(), sample_size));
    tail_.insert(tail_.end(), kept.begin(), kept.end());
    if (tail_.size() > sample_size)
        tail_.erase(tail_.begin(),
                    tail_.begin() + static_cast<std::ptrdiff_t>(tail_.size() - sample_size));
    text_end_ += raw.size();
}

log_state log_copy::compare(std::uint64_t offset, const std::vector<std::byte>& sample) {
    std::array<std::byte, sample_size> found{};
    auto read = log_.read_at(offset, std::span(found).first(sample.size()));
    if (!read.ok()) return log_state::unreadable;
    return read.value() == sample.size() && std::equal(sample.begin(), sample.end(), found.begin())
               ? log_state::unchanged
               : log_state::changed;
}

}  // namespace backup
