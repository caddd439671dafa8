#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vorlix {

// Splits a whole command line, as Windows hands it to a program, into words:
//
//   - bytes 1 to 32 (space, tab, CR, LF and the other controls) separate words;
//   - a double quote opens a section in which every byte up to the next quote
//     is taken as it stands, separators included; the quotes themselves are
//     dropped, so ab"c d"e is the one word "abc de";
//   - a pair of quotes at the start of a word vanishes, so "" is never a word;
//   - there is no escape character, and no word is ever empty;
//   - a word holds at most max_word_length bytes: when it is full it ends
//     there and the bytes after it begin the next word. Inside a quoted
//     section the next word goes on in that section.
class CommandLineWords {
public:
    static constexpr std::size_t max_word_length = 4096;

    struct Word {
        std::array<char, max_word_length> bytes;
        std::size_t length = 0;

        [[nodiscard]] std::string_view text() const { return {bytes.data(), length}; }
    };

    explicit CommandLineWords(std::string_view line) : line_(line) {}

    // Fills word with the next word and returns true, or returns false at the
    // end of the line.
    bool next(Word& word);

private:
    std::string_view line_;
    std::size_t position_ = 0;
    bool in_quotes_ = false;
};

}  // namespace vorlix
