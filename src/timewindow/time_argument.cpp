#include "timewindow/time_argument.h"

#include <algorithm>

namespace vorlix {
namespace {

constexpr std::size_t piece_length = 2;

// The bytes after the first count of them. Unlike substr this has no
// failure path to throw from, so the program needs no exception support.
constexpr std::string_view after(std::string_view text, std::size_t count)
{
    text.remove_prefix(count);
    return text;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

int hexadecimal_digit_value(char c)
{
    if (is_decimal_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hexadecimal digits may fill all 32 bits; the value is then read as two's
// complement, so "$FFFFFFFF" is -1.
std::optional<std::int32_t> convert_hexadecimal(std::string_view digits)
{
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        const int digit = hexadecimal_digit_value(c);
        if (digit < 0 || value > 0x0FFFFFFFu) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> convert_decimal(std::string_view digits, bool negative)
{
    if (digits.empty()) return std::nullopt;
    // Accumulate the magnitude; the most negative value has no positive twin.
    const std::uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    std::uint32_t magnitude = 0;
    for (const char c : digits) {
        if (!is_decimal_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint32_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

// Converts one piece, or records it as the failing one.
bool decode_piece(std::string_view piece, std::uint16_t& value, DecodedTimes& result)
{
    const std::optional<std::int32_t> number = convert_piece(piece);
    if (!number) {
        result.failed = true;
        result.failing_piece = piece;
        return false;
    }
    // Only the low 16 bits are kept, so "-1" becomes 65535.
    value = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*number) & 0xFFFFu);
    return true;
}

}  // namespace

std::string_view hour_piece(std::string_view argument)
{
    return {argument.data(), std::min(argument.size(), piece_length)};
}

std::string_view minute_piece(std::string_view argument)
{
    if (argument.size() <= piece_length) return argument;
    return after(argument, argument.size() - piece_length);
}

std::optional<std::int32_t> convert_piece(std::string_view piece)
{
    // Only the space counts as a blank; a tab is an ordinary, failing byte.
    const std::size_t first = piece.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view text = after(piece, first);

    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return convert_hexadecimal(after(text, 2));
    }
    switch (text[0]) {
    case '$':
    case 'x':
    case 'X':
        return convert_hexadecimal(after(text, 1));
    case '-':
        return convert_decimal(after(text, 1), true);
    case '+':
        return convert_decimal(after(text, 1), false);
    default:
        return convert_decimal(text, false);
    }
}

DecodedTimes decode_time_arguments(std::string_view time1, std::string_view time2)
{
    DecodedTimes result;
    // The && chain keeps the order hour1, minute1, hour2, minute2 and stops
    // at the first failure, so only that piece is ever named.
    decode_piece(hour_piece(time1), result.time1.hour, result)
        && decode_piece(minute_piece(time1), result.time1.minute, result)
        && decode_piece(hour_piece(time2), result.time2.hour, result)
        && decode_piece(minute_piece(time2), result.time2.minute, result);
    return result;
}

}  // namespace vorlix
