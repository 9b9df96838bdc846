// Judging one note an earlier run left, against the backup and the log as
// they are now: where this run's copy starts, and which bytes of the backup
// are a piece of the copy that note guarded.
#pragma once

#include <cstdint>

#include "copy_note.hpp"
#include "note_record.hpp"
#include "platform.hpp"

namespace backup {

// One note of an earlier run, judged against the backup and the log as they
// are now.
class note_judgement {
public:
    note_judgement(platform::file& backup, std::uint64_t backup_length, const note_record& record,
                   platform::file& log, const platform::file_status& log_status)
        : backup_(backup),
          backup_length_(backup_length),
          record_(record),
          log_(log),
          log_status_(log_status),
          as_if_no_note_{.backup_length = backup_length,
                         .log_offset = 0,
                         .text_ended = false,
                         .backup_origin = backup_length} {}

    platform::result<copy_start> unfinished();
    platform::result<copy_start> complete();

private:
    platform::result<bool> holds_copy_of(std::uint64_t backup_from, std::uint64_t log_from);
    platform::result<bool> holds_both_ends_of(std::uint64_t backup_end, std::uint64_t log_end);
    platform::result<bool> holds_whole_copy(std::uint64_t backup_end, std::uint64_t log_end);

    platform::file& backup_;
    const std::uint64_t backup_length_;
    const note_record& record_;
    platform::file& log_;
    const platform::file_status& log_status_;
    const copy_start as_if_no_note_;
};

// Whether a note names this log: by the identity this version notes, or by
// the one that earlier versions noted, which a note they left still carries.
[[nodiscard]] platform::result<bool> names_the_log(const platform::lasting_identity& noted,
                                                   platform::file& log);

// Whether a failure is the system's refusal of access.
[[nodiscard]] bool is_permission_denied(const platform::error& failure);

}  // namespace backup
