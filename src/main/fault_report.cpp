/*
 * Builds the messages of unhandled errors and frames them as a report. Each maker fills a
 * FaultMessage, whose bytes lie inside the object itself, so nothing is allocated. A view from
 * text() holds only while that object lives, which matters when a Fault carries it to
 * write_fault_report().
 */
#include "main/fault_report.h"

#include <algorithm>
#include <array>

namespace vorlix {
namespace {

struct IoErrorText {
    IoError error;
    std::string_view text;
};

constexpr std::array<IoErrorText, 7> io_error_texts = {{
    {file_not_found_error, "File not found"},
    {invalid_filename_error, "Invalid filename"},
    {too_many_open_files_error, "Too many open files"},
    {file_access_denied_error, "File access denied"},
    {read_beyond_end_of_file_error, "Read beyond end of file"},
    {disk_full_error, "Disk full"},
    {invalid_numeric_input_error, "Invalid numeric input"},
}};

// Numbers are put together by hand: no text from outside ever reaches a
// format string.
std::string_view decimal(int number, std::array<char, 12>& digits)
{
    // Negating in unsigned arithmetic avoids overflow for the lowest int, whose magnitude no int
    // can hold. Its text, -2147483648, takes 11 of the 12 bytes.
    auto magnitude = static_cast<std::uint32_t>(number);
    if (number < 0) magnitude = 0u - magnitude;
    std::size_t first = digits.size();
    // Digits come out lowest first, so the array is filled from its end. Testing after the first
    // pass makes 0 give "0" and not an empty text.
    do {
        digits[--first] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) digits[--first] = '-';
    return {digits.data() + first, digits.size() - first};
}

std::string_view hexadecimal8(std::uint32_t value, std::array<char, 8>& digits)
{
    constexpr std::string_view hex_digits = "0123456789ABCDEF";
    // All eight places are written, lowest four bits last in the text, so 0x1A2B gives "00001A2B".
    for (std::size_t index = digits.size(); index-- > 0;) {
        digits[index] = hex_digits[value & 0xFu];
        value >>= 4;
    }
    return {digits.data(), digits.size()};
}

}  // namespace

void FaultMessage::append(std::string_view text)
{
    // Text that does not fit is cut off without notice, so length_ stays within capacity.
    const std::size_t taken = std::min(text.size(), capacity - length_);
    std::copy_n(text.data(), taken, bytes_ + length_);
    length_ += taken;
}

FaultMessage FaultMessage::conversion_error(std::string_view piece)
{
    FaultMessage message;
    message.append("'");
    message.append(piece);
    message.append("' is not a valid integer value");
    return message;
}

FaultMessage FaultMessage::io_error(IoError error)
{
    FaultMessage message;
    // An unnamed code may equal a number in the table and yet mean something else, so it skips the
    // lookup and is shown as a number.
    if (!error.unnamed) {
        for (const IoErrorText& known : io_error_texts) {
            if (known.error.code == error.code) {
                message.append(known.text);
                return message;
            }
        }
    }
    std::array<char, 12> digits;
    message.append("I/O error ");
    message.append(decimal(error.code, digits));
    return message;
}

FaultMessage FaultMessage::clock_error()
{
    FaultMessage message;
    message.append("The local time cannot be read");
    return message;
}

FaultMessage FaultMessage::unknown_zone(std::string_view zone)
{
    FaultMessage message;
    message.append("The time zone '");
    // The longest message is 15 bytes of opening, 48 of name, 3 dots and 20 of ending: 86 in all,
    // within the capacity of 96.
    for (const char byte : zone.substr(0, zone_shown)) {
        const bool control = static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
        message.append(control ? std::string_view("?") : std::string_view(&byte, 1));
    }
    if (zone.size() > zone_shown) message.append("...");
    message.append("' in TZ is not known");
    return message;
}

IoError write_fault_report(LineOutput& output, const Fault& fault)
{
    // Holds the digits that the location's view refers to, so it must last until write_line()
    // returns.
    std::array<char, 8> location;
    // The empty test comes first because back() on an empty view is undefined. A message that
    // already ends in a period gets no second one.
    const bool needs_period = !fault.message.empty() && fault.message.back() != '.';
    return output.write_line({
        "Exception ", fault.category, " in module ", fault.module, " at ",
        hexadecimal8(fault.location, location), ".\n",
        fault.message, needs_period ? "." : "",
    });
}

}  // namespace vorlix
