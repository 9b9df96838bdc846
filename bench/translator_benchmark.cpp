// Throughput of the DOS text translator on the kinds of log text it meets.
//
// Each iteration copies one whole text through a fresh copier, cut into
// buffers of the size given as the argument, as the backup's copy loop does.
// The bytes counted are those the translator has to look at: the whole text,
// or, when a Ctrl-Z ends it, the text up to and including that Ctrl-Z.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dos_text.hpp"

namespace {

constexpr std::size_t text_size = std::size_t{4} * 1024 * 1024;

enum class text_kind { clean_crlf, bare_lf, lone_returns, stop_far_in };

// Log-like lines of printable text, 20 to 120 characters long, with the line
// ends of the kind asked for. The seed is fixed so every run measures the same
// text.
std::string make_text(text_kind kind) {
    std::mt19937 random(1994);
    std::uniform_int_distribution<int> line_length(20, 120);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    std::uniform_int_distribution<int> column(0, 15);
    std::string text;
    text.reserve(text_size + 256);
    while (text.size() < text_size) {
        const int length = line_length(random);
        for (int position = 0; position < length; ++position) {
            // About one lone CR in sixteen bytes, as progress lines that
            // return to their start leave them.
            if (kind == text_kind::lone_returns && column(random) == 0) text += '\r';
            text += static_cast<char>(printable(random));
        }
        text += kind == text_kind::bare_lf ? "\n" : "\r\n";
    }
    text.resize(text_size);
    if (kind == text_kind::stop_far_in) text[text_size - text_size / 16] = '\x1A';
    return text;
}

void copy_text(benchmark::State& state, text_kind kind) {
    const std::string text = make_text(kind);
    const auto input = std::as_bytes(std::span(text));
    const std::size_t buffer_size = static_cast<std::size_t>(state.range(0));
    std::vector<std::byte> scratch(dos_text::copier::output_room(buffer_size));
    const std::size_t stop = text.find('\x1A');
    const std::size_t looked_at = stop == std::string::npos ? text.size() : stop + 1;

    for (auto iteration : state) {
        static_cast<void>(iteration);
        dos_text::copier copier;
        std::size_t written = 0;
        for (std::size_t offset = 0; offset < input.size() && !copier.ended();
             offset += buffer_size) {
            const auto buffer = input.subspan(offset, std::min(buffer_size, input.size() - offset));
            const auto copied = copier.translate(buffer, scratch);
            benchmark::DoNotOptimize(copied.data());
            written += copied.size();
        }
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(looked_at));
}

void buffer_sizes(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t size : {64 * 1024, 256 * 1024, 1024 * 1024}) benchmark->Arg(size);
}

}  // namespace

BENCHMARK_CAPTURE(copy_text, clean_crlf, text_kind::clean_crlf)->Apply(buffer_sizes);
BENCHMARK_CAPTURE(copy_text, bare_lf, text_kind::bare_lf)->Apply(buffer_sizes);
BENCHMARK_CAPTURE(copy_text, lone_returns, text_kind::lone_returns)->Apply(buffer_sizes);
BENCHMARK_CAPTURE(copy_text, stop_far_in, text_kind::stop_far_in)->Apply(buffer_sizes);

BENCHMARK_MAIN();
