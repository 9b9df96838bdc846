// Keeping this run's note from the start of its copy until the log is gone,
// and judging the note an earlier run left (note_judgement).
#include "copy_note.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "file_names.hpp"
#include "note_judgement.hpp"

namespace backup {

platform::result<copy_start> copy_note::judge(platform::file& log) {
    auto backup_status = backup_.describe();
    if (!backup_status.ok()) return backup_status.failure();
    const std::uint64_t backup_length = backup_status.value().size;
    const copy_start as_if_no_note{.backup_length = backup_length,
                                   .log_offset = 0,
                                   .text_ended = false,
                                   .backup_origin = backup_length};

    auto text = store_.read(log);
    // A note that the backup's permissions keep from being read is not
    // trusted, and is replaced when this run writes its own.
    if (!text.ok() && is_permission_denied(text.failure())) return as_if_no_note;
    if (!text.ok()) return text.failure();
    if (!text.value()) return as_if_no_note;
    const std::optional<note_record> record = parse_note(*text.value());
    if (!record) return as_if_no_note;

    auto log_status = log.describe();
    if (!log_status.ok()) return log_status.failure();
    auto named = names_the_log(record->log, log);
    if (!named.ok()) return named.failure();
    const std::uint64_t log_length = log_status.value().size;
    if (!named.value() || record->log_start > record->log_end || record->log_start > log_length)
        return as_if_no_note;
    note_judgement judgement(backup_, backup_length, *record, log, log_status.value());
    return record->state == note_record::stage::unfinished ? judgement.unfinished()
                                                           : judgement.complete();
}

platform::result<bool> copy_note::names(platform::file& log) {
    auto text = store_.read(log);
    if (!text.ok()) return text.failure();
    if (!text.value()) return false;
    const std::optional<note_record> record = parse_note(*text.value());
    if (!record) return false;
    return names_the_log(record->log, log);
}

// Without a note, the next run cannot tell this copy from the log's new
// text, so a log that stays would be copied again whole. Where the log
// cannot go at all, however the copy ends, the copy is not made.
platform::status copy_note::may_copy_without_note() {
    auto deletable = platform::may_delete(source_log_name);
    if (!deletable.ok()) return deletable.failure();
    if (!deletable.value())
        return platform::error{std::make_error_code(std::errc::permission_denied)};
    return std::nullopt;
}

platform::status copy_note::mark_unfinished(const copy_start& start, platform::file& log) {
    auto log_status = log.describe();
    if (!log_status.ok()) return log_status.failure();
    auto identity = log.identify_lastingly();
    if (!identity.ok()) return identity.failure();
    noted_length_ = start.backup_length;
    written_when_noted_ = backup_.bytes_written();
    record_ = note_record{.backup_length = start.backup_length,
                          .backup_origin = start.backup_origin,
                          .log = identity.value(),
                          .log_start = start.log_offset,
                          .log_end = log_status.value().size,
                          .log_modified = 0,
                          .state = note_record::stage::unfinished,
                          .text_ended = false};
    if (auto failure = store_.write(note_text(record_), log); platform::failed(failure)) {
        if (failure->code != std::errc::not_supported) return failure;
        return may_copy_without_note();
    }
    kept_ = true;
    return std::nullopt;
}

platform::status copy_note::mark_complete(platform::file& log, std::uint64_t text_end,
                                          bool text_ended) {
    auto backup_status = backup_.describe();
    if (!backup_status.ok()) return backup_status.failure();
    // Without a note the run stands by its copy all the same.
    if (!kept_) {
        noted_length_ = backup_status.value().size;
        written_when_noted_ = backup_.bytes_written();
        return std::nullopt;
    }
    auto log_status = log.describe();
    if (!log_status.ok()) return log_status.failure();
    // A copy that went on keeps the start of the copy it went on from.
    note_record complete = continued_from_.value_or(record_);
    complete.state = note_record::stage::complete;
    complete.backup_length = backup_status.value().size;
    complete.log_end = text_end;
    complete.log_modified = log_status.value().modified;
    complete.text_ended = text_ended;
    if (auto failure = store_.write(note_text(complete), log); platform::failed(failure))
        return failure;
    record_ = complete;
    continued_from_.reset();
    noted_length_ = complete.backup_length;
    written_when_noted_ = backup_.bytes_written();
    return std::nullopt;
}

// The note of a copy under way, from the length of the whole copy, is one
// that the next run judges as it judges any other: the text past that
// length is cut off where it is what the log gives from text_end on, and
// the copy goes on from there; the backup's origin stays, so that the
// earlier copy is still checked at both its ends.
platform::status copy_note::mark_continued(platform::file& log, std::uint64_t text_end) {
    if (!kept_ || record_.state != note_record::stage::complete) return std::nullopt;
    auto log_status = log.describe();
    if (!log_status.ok()) return log_status.failure();
    note_record continued = record_;
    continued.state = note_record::stage::unfinished;
    continued.backup_length = noted_length_;
    continued.log_start = text_end;
    continued.log_end = log_status.value().size;
    continued.log_modified = 0;
    continued.text_ended = false;
    if (auto failure = store_.write(note_text(continued), log); platform::failed(failure))
        return failure;
    continued_from_ = record_;
    continued_log_ = &log;
    record_ = continued;
    written_when_noted_ = backup_.bytes_written();
    return std::nullopt;
}

// A cleared note is not flushed: should it come back after a crash, it names
// a log that is gone or a copy that no longer fits, and counts for nothing.
platform::status copy_note::clear() {
    if (!kept_) return std::nullopt;
    return store_.clear();
}

// Under the backup's lock no other run writes to it. Should something have
// written there all the same, the backup does not end where this run's
// writing ended, and nothing is cut: the note stays, and the next run
// copies the log again rather than lose another's text.
void copy_note::cut_back() { cut_back_and(fresh_note::cleared); }

void copy_note::cut_back_keeping_the_note() { cut_back_and(fresh_note::kept); }

void copy_note::cut_back_and(fresh_note fresh) {
    auto described = backup_.describe();
    if (!described.ok() ||
        described.value().size != noted_length_ + backup_.bytes_written() - written_when_noted_)
        return;
    if (platform::failed(backup_.truncate(noted_length_)) ||
        platform::failed(backup_.flush_to_disk()))
        return;
    if (record_.state == note_record::stage::complete) return;
    if (continued_from_) {
        // Should this fail, the note of the copy under way stays, and it
        // serves the next run as well.
        if (platform::succeeded(store_.write(note_text(*continued_from_), *continued_log_))) {
            record_ = *continued_from_;
            continued_from_.reset();
            written_when_noted_ = backup_.bytes_written();
        }
        return;
    }
    // A copy that went on from where earlier runs had got to keeps its note:
    // it tells the next run what the backup holds of the log, up to where
    // this copy began, and cleared it would have that run copy it all again.
    if (record_.log_start > 0 || fresh == fresh_note::kept) return;
    if (platform::succeeded(clear())) (void)backup_.flush_to_disk();
}

}  // namespace backup