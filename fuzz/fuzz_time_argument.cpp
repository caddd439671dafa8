// Arbitrary bytes as time1 and time2 (the first byte says where to split).
// Decoding must agree with an independent reading of the number syntax, and
// a failure must name exactly the first piece that is not a number.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "timewindow/time_argument.h"

namespace {

int digit_value(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
    return value < base ? value : -1;
}

// The syntax read from the front: blanks, then a marker or a sign, then
// digits to the end, accumulated in 64 bits and checked against the range.
std::optional<std::int32_t> reference_number(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    int base = 10;
    bool negative = false;
    if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
        base = 16;
        at += 2;
    } else if (at < text.size() && (text[at] == '$' || text[at] == 'x' || text[at] == 'X')) {
        base = 16;
        at += 1;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        at += 1;
    }
    if (at == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = digit_value(text[at], base);
        if (digit < 0) return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFFFFFFll) return std::nullopt;
    }
    if (base == 16) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

struct Piece {
    std::string_view text;
    std::optional<std::int32_t> value;
};

}  // namespace

using namespace vorlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = data[0] % (rest.size() + 1);
    const std::string_view time1 = rest.substr(0, split);
    const std::string_view time2 = rest.substr(split);

    // The pieces by position, read independently of the code under test.
    const auto first_two = [](std::string_view text) { return text.substr(0, 2); };
    const auto last_two = [](std::string_view text) {
        return text.size() <= 2 ? text : text.substr(text.size() - 2);
    };
    const Piece pieces[] = {
        {first_two(time1), reference_number(first_two(time1))},
        {last_two(time1), reference_number(last_two(time1))},
        {first_two(time2), reference_number(first_two(time2))},
        {last_two(time2), reference_number(last_two(time2))},
    };
    for (const Piece& piece : pieces) {
        if (convert_piece(piece.text) != piece.value) std::abort();
    }
    if (convert_piece(rest) != reference_number(rest)) std::abort();

    const DecodedTimes times = decode_time_arguments(time1, time2);
    for (const Piece& piece : pieces) {
        if (!piece.value) {
            // The failing piece must be this very one, cut from the argument.
            if (!times.failed || times.failing_piece != piece.text
                || times.failing_piece.data() != piece.text.data()) {
                std::abort();
            }
            return 0;
        }
    }
    if (times.failed) std::abort();
    const auto low16 = [](std::int32_t value) { return static_cast<std::uint16_t>(value); };
    if (times.time1.hour != low16(*pieces[0].value) || times.time1.minute != low16(*pieces[1].value)
        || times.time2.hour != low16(*pieces[2].value)
        || times.time2.minute != low16(*pieces[3].value)) {
        std::abort();
    }
    return 0;
}
