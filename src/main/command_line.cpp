#include "main/command_line.h"

namespace vorlix {
namespace {

constexpr bool is_separator(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 1 && byte <= 32;
}

}  // namespace

bool CommandLineWords::next(Word& word)
{
    const std::size_t end = line_.size();
    for (;;) {
        if (!in_quotes_) {
            while (position_ < end) {
                if (is_separator(line_[position_])) {
                    ++position_;
                } else if (line_[position_] == '"' && position_ + 1 < end
                           && line_[position_ + 1] == '"') {
                    position_ += 2;
                } else {
                    break;
                }
            }
        }
        if (position_ == end) return false;

        word.length = 0;
        while (position_ < end && word.length < max_word_length) {
            const char c = line_[position_];
            if (c == '"') {
                in_quotes_ = !in_quotes_;
            } else if (!in_quotes_ && is_separator(c)) {
                break;
            } else {
                word.bytes[word.length++] = c;
            }
            ++position_;
        }
        // A lone quote at the end of the line, or a quoted section that closes
        // right where a full word ended, leaves nothing to report; go on.
        if (word.length > 0) return true;
    }
}

}  // namespace vorlix
