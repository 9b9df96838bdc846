// The run report's header and the backup of the log.
//
// The log is deleted only once its whole text is on stable storage at the
// end of the backup. A copy that fails on the way leaves the log as it was
// and cuts the backup back to its earlier length, so the next run's whole
// copy follows the earlier backups directly. While a copy is under way the
// backup carries a note of its earlier length, so that the next run can also
// cut off what a run killed mid-copy left behind.
#include <cstdint>
#include <memory>
#include <new>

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

enum class copy_outcome { copied, read_failed, write_failed };

// Appends the text of in_fp1 to out_fp1 and flushes it to disk. When the
// flush is done the log is read once more, and text that arrived meanwhile is
// copied too, so nothing the log holds is left behind when it is deleted.
copy_outcome copy_text(platform::file& in_fp1, platform::file& out_fp1) {
    auto input = page_aligned_bytes(copy_buffer_size);
    auto scratch = page_aligned_bytes(dos_text::copier::output_room(copy_buffer_size));
    dos_text::copier copier;
    bool flushed = false;
    std::uint64_t unflushed = 0;
    for (;;) {
        std::size_t count = 0;
        if (!copier.ended()) {
            auto read = in_fp1.read({input.get(), copy_buffer_size});
            if (!read.ok()) return copy_outcome::read_failed;
            count = read.value();
        }
        if (count == 0) {
            if (flushed) return copy_outcome::copied;
            if (out_fp1.flush_to_disk()) return copy_outcome::write_failed;
            flushed = true;
            continue;
        }
        flushed = false;
        auto text = copier.translate(
            {input.get(), count}, {scratch.get(), dos_text::copier::output_room(copy_buffer_size)});
        if (out_fp1.write_all(text)) return copy_outcome::write_failed;
        unflushed += text.size();
        if (unflushed >= flush_ahead_size) {
            if (out_fp1.start_flush()) return copy_outcome::write_failed;
            unflushed = 0;
        }
    }
}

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

// Copies the log under a note of the backup's earlier length, which is
// cleared once the whole copy is on disk. A file system that cannot keep the
// note still gets the copy.
copy_outcome append_text(platform::file& in_fp1, platform::file& out_fp1,
                         std::uint64_t earlier_length) {
    const bool noted = !out_fp1.mark_unfinished_append(earlier_length);
    if (noted && out_fp1.flush_to_disk()) return copy_outcome::write_failed;
    copy_outcome outcome = copy_text(in_fp1, out_fp1);
    if (outcome == copy_outcome::copied && noted &&
        (out_fp1.clear_unfinished_append() || out_fp1.flush_to_disk()))
        return copy_outcome::write_failed;
    return outcome;
}

// Gives the backup back the length it had before this run. If this fails
// too, the note stays and the next run cuts the backup back instead.
void cut_back(std::uint64_t length) {
    auto backup_file = platform::open_for_appending(backup_file_name);
    if (!backup_file.ok()) return;
    platform::file& out_fp1 = backup_file.value();
    if (!out_fp1.truncate(length) && !out_fp1.flush_to_disk() && !out_fp1.clear_unfinished_append())
        (void)out_fp1.flush_to_disk();
    (void)out_fp1.close();
}

void report_failed_copy(text_output& console, copy_outcome outcome) {
    if (outcome == copy_outcome::read_failed)
        console.write({"\t", "\n\n*** Error reading ", " ", source_log_name, " ***\n"});
    else
        console.write({"\t", "\n\n*** Error writing ", " ", backup_file_name, " ***\n"});
    console.write({"\t\t", source_log_name, " ", "has been kept\n"});
}

}  // namespace

void check_log() {
    text_output check_log = text_output::rewriting(report_name);
    for (const std::string& row : header_rows()) check_log << row << "\n";
    check_log.close();
}

void log_1() {
    bool backup_created = false;
    auto out_fp1 = platform::open_for_appending(backup_file_name, &backup_created);
    auto in_fp1 = platform::open_for_reading(source_log_name);
    text_output log_out = text_output::appending(report_name);
    text_output console = text_output::console();

    if (!in_fp1.ok()) {
        console.write({"\n\n", "\t\t", source_log_name, " ", "is not available\n"});
        bool backup_empty = false;
        if (out_fp1.ok()) {
            auto length = out_fp1.value().size();
            backup_empty = length.ok() && length.value() == 0;
            (void)out_fp1.value().close();
        }
        log_out.close();
        if (backup_empty) (void)platform::remove_file(backup_file_name);
        return;
    }
    if (!out_fp1.ok()) {
        console.write({"\t", "\n\n*** Error opening ", " ", backup_file_name, " ***\n"});
        return;
    }

    auto earlier_length = length_before_copy(out_fp1.value());
    copy_outcome outcome =
        earlier_length.ok() ? append_text(in_fp1.value(), out_fp1.value(), earlier_length.value())
                            : copy_outcome::write_failed;
    if (out_fp1.value().close() && outcome == copy_outcome::copied)
        outcome = copy_outcome::write_failed;
    // A new backup's directory entry must be durable before the log goes.
    if (outcome == copy_outcome::copied && backup_created && platform::flush_current_directory())
        outcome = copy_outcome::write_failed;
    if (outcome != copy_outcome::copied) {
        if (earlier_length.ok()) cut_back(earlier_length.value());
        report_failed_copy(console, outcome);
        return;
    }

    // The log goes as soon as its copy is safe: every step between the two
    // is a moment in which a crash would leave the text in both places.
    (void)in_fp1.value().close();
    const bool removed = !platform::remove_file(source_log_name);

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
