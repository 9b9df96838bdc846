// The run report's header and the backup of the log.
//
// The log is deleted only once its whole text is on stable storage at the
// end of the backup. A copy that fails on the way leaves the log as it was
// and cuts the backup back to its earlier length, so the next run's whole
// copy follows the earlier backups directly. While a copy is under way the
// backup carries a note of its earlier length, so that the next run can also
// cut off what a run killed mid-copy left behind.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "KESTA.hpp"
#include "backup.hpp"
#include "dos_text.hpp"
#include "text_output.hpp"

namespace backup {
namespace {

constexpr std::size_t copy_buffer_size = std::size_t{256} * 1024;

// The backup is sent on its way to the disk every so many bytes, so that the
// disk works while the copy goes on rather than only in the final flush.
constexpr std::uint64_t flush_ahead_size = std::uint64_t{8} * 1024 * 1024;

// The system copies file data into and out of a buffer that is in step with
// the file's pages about twice as fast as with one that is not, and a plain
// allocation of this size starts 16 bytes past a page boundary.
constexpr std::size_t page_size = 4096;

struct page_aligned_delete {
    void operator()(std::byte* bytes) const {
        ::operator delete[](bytes, std::align_val_t{page_size});
    }
};
using page_aligned_buffer = std::unique_ptr<std::byte[], page_aligned_delete>;

page_aligned_buffer page_aligned_bytes(std::size_t size) {
    return page_aligned_buffer(
        static_cast<std::byte*>(::operator new[](size, std::align_val_t{page_size})));
}

enum class copy_outcome { copied, log_changed, read_failed, write_failed };

// Raw bytes of the log kept from its start and from just before the point
// the copy has reached. A log that was only appended to still holds them
// where they were read; one that was cut short and written anew, under the
// same name or by a new file renamed over it, almost never does.
constexpr std::size_t sample_size = 4096;

// The copy of one log onto the backup.
class log_copy {
public:
    log_copy(platform::file& in_fp1, platform::file& out_fp1)
        : in_fp1_(in_fp1),
          out_fp1_(out_fp1),
          input_(page_aligned_bytes(copy_buffer_size)),
          scratch_(page_aligned_bytes(dos_text::copier::output_room(copy_buffer_size))) {}

    // Appends the log's text, up to its end as it is now, and flushes it to
    // disk.
    copy_outcome copy_to_end_of_text() {
        std::uint64_t copied = 0;
        if (copy_outcome outcome = copy_what_is_there(copied); outcome != copy_outcome::copied)
            return outcome;
        return flush();
    }

    // Copies whatever arrived in the log since the last flush, flushing each
    // time, as long as something did. Stops without copying more as soon as
    // the log is no longer the text that was being copied.
    copy_outcome copy_arrivals() {
        for (;;) {
            if (copier_.ended()) return copy_outcome::copied;
            if (copy_outcome check = check_unchanged(); check != copy_outcome::copied) return check;
            std::uint64_t copied = 0;
            if (copy_outcome outcome = copy_what_is_there(copied); outcome != copy_outcome::copied)
                return outcome;
            if (copied == 0) return copy_outcome::copied;
            if (copy_outcome outcome = flush(); outcome != copy_outcome::copied) return outcome;
        }
    }

    // Whether the log still holds, where it was read, what the copy read:
    // not cut short, and the same at its start and just before the end of
    // what was read.
    copy_outcome check_unchanged() {
        auto size = in_fp1_.size();
        if (!size.ok()) return copy_outcome::read_failed;
        if (size.value() < length_read_) return copy_outcome::log_changed;
        if (copy_outcome outcome = compare(0, head_); outcome != copy_outcome::copied)
            return outcome;
        // A short log's end lies within its start, which was just compared.
        if (length_read_ <= head_.size()) return copy_outcome::copied;
        return compare(length_read_ - tail_.size(), tail_);
    }

private:
    copy_outcome copy_what_is_there(std::uint64_t& copied) {
        while (!copier_.ended()) {
            auto read = in_fp1_.read({input_.get(), copy_buffer_size});
            if (!read.ok()) return copy_outcome::read_failed;
            if (read.value() == 0) break;
            const std::span<const std::byte> raw{input_.get(), read.value()};
            remember(raw);
            copied += raw.size();
            auto text = copier_.translate(
                raw, {scratch_.get(), dos_text::copier::output_room(copy_buffer_size)});
            if (out_fp1_.write_all(text)) return copy_outcome::write_failed;
            unflushed_ += text.size();
            if (unflushed_ >= flush_ahead_size) {
                if (out_fp1_.start_flush()) return copy_outcome::write_failed;
                unflushed_ = 0;
            }
        }
        return copy_outcome::copied;
    }

    copy_outcome flush() {
        if (out_fp1_.flush_to_disk()) return copy_outcome::write_failed;
        unflushed_ = 0;
        return copy_outcome::copied;
    }

    void remember(std::span<const std::byte> raw) {
        if (head_.size() < sample_size) {
            const std::size_t wanted = std::min(sample_size - head_.size(), raw.size());
            head_.insert(head_.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(wanted));
        }
        if (raw.size() >= sample_size) tail_.clear();
        const auto kept = raw.last(std::min(raw.size(), sample_size));
        tail_.insert(tail_.end(), kept.begin(), kept.end());
        if (tail_.size() > sample_size)
            tail_.erase(tail_.begin(),
                        tail_.begin() + static_cast<std::ptrdiff_t>(tail_.size() - sample_size));
        length_read_ += raw.size();
    }

    copy_outcome compare(std::uint64_t offset, const std::vector<std::byte>& sample) {
        std::array<std::byte, sample_size> found{};
        std::size_t filled = 0;
        while (filled < sample.size()) {
            auto read = in_fp1_.read_at(offset + filled, std::span(found).subspan(filled, sample.size() - filled));
            if (!read.ok()) return copy_outcome::read_failed;
            if (read.value() == 0) return copy_outcome::log_changed;
            filled += read.value();
        }
        return std::equal(sample.begin(), sample.end(), found.begin()) ? copy_outcome::copied
                                                                        : copy_outcome::log_changed;
    }

    platform::file& in_fp1_;
    platform::file& out_fp1_;
    page_aligned_buffer input_;
    page_aligned_buffer scratch_;
    dos_text::copier copier_;
    std::uint64_t unflushed_ = 0;
    std::uint64_t length_read_ = 0;
    std::vector<std::byte> head_;
    std::vector<std::byte> tail_;
};

// The length the backup had before the copy that is about to start. A note
// left by a run that did not finish means the text after that length is a
// fragment, and it is cut off.
platform::result<std::uint64_t> length_before_copy(platform::file& out_fp1) {
    auto note = out_fp1.unfinished_append();
    if (!note.ok()) return note.failure();
    auto length = out_fp1.size();
    if (!length.ok()) return length.failure();
    // A note beyond the end was not written for this file as it is now.
    const std::optional<std::uint64_t> fragment_start = note.value();
    if (!fragment_start || *fragment_start > length.value()) return length.value();
    if (auto failure = out_fp1.truncate(*fragment_start)) return *failure;
    if (auto failure = out_fp1.flush_to_disk()) return *failure;
    return *fragment_start;
}

// Closes the backup and deletes it if it is empty. It is opened again for
// reading to be held, since a handle open for writing would keep even this
// run from holding it; the file held must be the one that was written.
void close_and_remove_if_empty(platform::file& out_fp1) {
    auto identity = out_fp1.identity();
    auto length = out_fp1.size();
    (void)out_fp1.close();
    if (!identity.ok() || !length.ok() || length.value() != 0) return;
    auto reopened = platform::open_for_reading(backup_file_name);
    if (!reopened.ok()) return;
    auto found = reopened.value().identity();
    if (!found.ok() || found.value() != identity.value()) return;
    auto hold = platform::hold_for_deletion(backup_file_name, reopened.value());
    if (!hold.ok()) return;
    auto still = reopened.value().size();
    if (still.ok() && still.value() == 0) (void)hold.value().remove();
}

// Gives the backup back the length it had before this run. If this fails
// too, the note stays and the next run cuts the backup back instead.
void cut_back(platform::file& out_fp1, std::uint64_t length) {
    if (!out_fp1.truncate(length) && !out_fp1.flush_to_disk() && !out_fp1.clear_unfinished_append())
        (void)out_fp1.flush_to_disk();
}

// After a failed close, when the backup's handle is gone: the name is opened
// again and the file cut back only if it is still the backup that was
// written.
void cut_back_by_name(const platform::result<platform::file_identity>& identity,
                      std::uint64_t length) {
    bool created = false;
    auto reopened = platform::open_for_appending(backup_file_name, &created);
    if (!reopened.ok()) return;
    if (created) {
        close_and_remove_if_empty(reopened.value());
        return;
    }
    auto found = reopened.value().identity();
    if (identity.ok() && found.ok() && found.value() == identity.value())
        cut_back(reopened.value(), length);
    (void)reopened.value().close();
}

void report_failed_copy(text_output& console, copy_outcome outcome) {
    if (outcome == copy_outcome::read_failed)
        console.write({"\t", "\n\n*** Error reading ", " ", source_log_name, " ***\n"});
    else
        console.write({"\t", "\n\n*** Error writing ", " ", backup_file_name, " ***\n"});
    console.write({"\t\t", source_log_name, " ", "has been kept\n"});
}

// Whether an open file is one of the given names under another name. A file
// whose identity cannot be told counts as one of them, so that nothing is
// emptied or written on a guess.
bool is_one_of(platform::file& opened, std::initializer_list<std::string_view> names) {
    auto identity = opened.identity();
    if (!identity.ok()) return true;
    for (std::string_view name : names) {
        auto other = platform::identity_of(name);
        if (other.ok() && other.value() == identity.value()) return true;
    }
    return false;
}

bool same_file(platform::file& one, platform::file& other) {
    auto first = one.identity();
    auto second = other.identity();
    return !first.ok() || !second.ok() || first.value() == second.value();
}

platform::error refused(std::string_view operation) {
    return {operation, std::make_error_code(std::errc::file_exists)};
}

}  // namespace

void check_log() {
    // The report is emptied only once it is known to be neither the log nor
    // the backup under a second name.
    auto opened = platform::open_for_rewriting(report_name);
    if (opened.ok() &&
        (is_one_of(opened.value(), {source_log_name, backup_file_name}) || opened.value().truncate(0)))
        opened = refused("open for rewriting");
    text_output check_log = text_output::on_file(std::move(opened));
    for (const std::string& row : header_rows()) check_log << row << "\n";
    check_log.close();
}

void log_1() {
    bool backup_created = false;
    auto out_fp1 = platform::open_for_appending(backup_file_name, &backup_created);
    auto in_fp1 = platform::open_for_reading(source_log_name);
    auto report_file = platform::open_for_appending(report_name);
    if (report_file.ok() && ((in_fp1.ok() && same_file(report_file.value(), in_fp1.value())) ||
                             (out_fp1.ok() && same_file(report_file.value(), out_fp1.value()))))
        report_file = refused("open for appending");
    text_output log_out = text_output::on_file(std::move(report_file));
    text_output console = text_output::console();

    if (!in_fp1.ok()) {
        console.write({"\n\n", "\t\t", source_log_name, " ", "is not available\n"});
        if (out_fp1.ok()) close_and_remove_if_empty(out_fp1.value());
        log_out.close();
        return;
    }
    if (!out_fp1.ok() || same_file(in_fp1.value(), out_fp1.value())) {
        console.write({"\t", "\n\n*** Error opening ", " ", backup_file_name, " ***\n"});
        return;
    }
    platform::file& log_file = in_fp1.value();
    platform::file& backup = out_fp1.value();
    const auto backup_identity = backup.identity();

    auto earlier_length = length_before_copy(backup);
    copy_outcome outcome = copy_outcome::write_failed;
    log_copy copy(log_file, backup);
    // A file system that cannot keep the note still gets the copy.
    bool noted = false;
    if (earlier_length.ok()) {
        noted = !backup.mark_unfinished_append(earlier_length.value());
        outcome = noted && backup.flush_to_disk() ? copy_outcome::write_failed
                                                  : copy.copy_to_end_of_text();
    }
    if (outcome == copy_outcome::copied) outcome = copy.copy_arrivals();
    // Held, the log can gain no more text from another program; what came
    // before the hold is copied now. A log that another program keeps open
    // is not held, and stays.
    std::optional<platform::deletion_hold> hold;
    if (outcome == copy_outcome::copied) {
        auto held = platform::hold_for_deletion(source_log_name, log_file);
        if (held.ok()) {
            hold.emplace(std::move(held.value()));
            outcome = copy.copy_arrivals();
        }
    }
    const bool copy_stands = outcome == copy_outcome::copied || outcome == copy_outcome::log_changed;
    if (copy_stands && noted && (backup.clear_unfinished_append() || backup.flush_to_disk()))
        outcome = copy_outcome::write_failed;
    // A new backup's directory entry must be durable before the log goes.
    if (copy_stands && backup_created && platform::flush_current_directory())
        outcome = copy_outcome::write_failed;
    if (outcome != copy_outcome::copied && outcome != copy_outcome::log_changed) {
        if (earlier_length.ok()) cut_back(backup, earlier_length.value());
        (void)backup.close();
        report_failed_copy(console, outcome);
        return;
    }
    if (backup.close()) {
        if (earlier_length.ok()) cut_back_by_name(backup_identity, earlier_length.value());
        report_failed_copy(console, copy_outcome::write_failed);
        return;
    }

    // The log goes as soon as its copy is safe: every step between the two
    // is a moment in which a crash would leave the text in both places. It
    // goes only if it is still the very file that was copied, whole.
    bool removed = false;
    if (hold && outcome == copy_outcome::copied && copy.check_unchanged() == copy_outcome::copied)
        removed = !hold->remove();
    hold.reset();
    (void)log_file.close();

    console << "\n\n";
    console.write({"\t\t", "Processing QUILLMARSH logs...........", "\n"});
    console.write({"\t\t", source_log_name, " ", "Backed up to: ", " ", backup_file_name, "\n"});
    log_out << report_row(platform::local_time());
    log_out.close();

    clear_sc();
    if (removed)
        console.write({"\n\n\n\n\n\n\n\n", "\t\tQM.LOG has now been deleted....\n"});
    else
        console << "\t\nCould not remove QM.LOG\n";
}

}  // namespace backup
