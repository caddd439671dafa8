// Arbitrary bytes as a whole command line. Whatever the input, the splitter
// must end, and every word it gives must be non-empty and free of quotes.
// Without quotes in the input, the words are exactly the runs of non-separator
// bytes, each cut into pieces of at most the word limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/command_line.h"

namespace {

bool is_separator(unsigned char byte) { return byte >= 1 && byte <= 32; }

}  // namespace

using namespace vorlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const bool has_quote = line.find('"') != std::string_view::npos;

    CommandLineWords words(line);
    static CommandLineWords::Word word;
    std::size_t position = 0;  // where the next word must start, for quote-free input
    std::size_t total = 0;
    while (words.next(word)) {
        const std::string_view text = word.text();
        if (text.empty() || text.size() > CommandLineWords::max_word_length) std::abort();
        if (text.find('"') != std::string_view::npos) std::abort();
        total += text.size();
        if (total > size) std::abort();
        if (has_quote) continue;

        for (const char c : text) {
            if (is_separator(static_cast<unsigned char>(c))) std::abort();
        }
        // Reading the line independently: skip separators, then the word's
        // bytes must stand there, and end at a separator, the end of the
        // line, or the word limit.
        while (position < size && is_separator(data[position])) ++position;
        if (line.substr(position, text.size()) != text) std::abort();
        position += text.size();
        if (position < size && !is_separator(data[position])
            && text.size() != CommandLineWords::max_word_length) {
            std::abort();
        }
    }
    if (!has_quote) {
        while (position < size && is_separator(data[position])) ++position;
        if (position != size) std::abort();  // a word was lost
    }
    return 0;
}
