#include "platform/time_zone.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorlix::platform {
namespace {

// The folder the C library reads zone files from when TZDIR does not say.
constexpr std::string_view default_zone_folder = "/usr/share/zoneinfo";

// When daylight saving time starts and ends where a rule does not say: the
// second Sunday of March and the first of November, at 02:00.
constexpr std::string_view default_dates = ",M3.2.0,M11.1.0";
constexpr std::string_view utc_rule = "UTC0";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a POSIX rule from left to right; each step either takes its part
// and moves on, or fails and leaves the rule invalid.
class RuleReader {
public:
    explicit RuleReader(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }
    [[nodiscard]] bool next_is(char c) const { return !at_end() && text_[at_] == c; }

    bool take(char c)
    {
        if (!next_is(c)) return false;
        ++at_;
        return true;
    }

    // "EST", or "<+0530>" with letters, digits and signs inside; three
    // characters at least either way.
    bool name()
    {
        const std::size_t start = at_;
        if (take('<')) {
            while (!at_end() && (is_letter(text_[at_]) || is_digit(text_[at_]) || next_is('+') || next_is('-'))) {
                ++at_;
            }
            return at_ - start - 1 >= 3 && take('>');
        }
        while (!at_end() && is_letter(text_[at_])) ++at_;
        return at_ - start >= 3;
    }

    [[nodiscard]] bool starts_offset() const
    {
        return next_is('+') || next_is('-') || (!at_end() && is_digit(text_[at_]));
    }

    // [+-]hh[:mm[:ss]], hours up to max_hours.
    bool offset(unsigned max_hours)
    {
        if (!take('+')) take('-');
        if (!number(3, max_hours)) return false;
        for (int part = 0; part < 2 && take(':'); ++part) {
            if (!number(2, 59)) return false;
        }
        return true;
    }

    // Jn (1 to 365, no leap day), n (0 to 365) or Mm.w.d, then an optional
    // /time, which may run from -167 to 167 hours.
    bool date()
    {
        if (take('J')) {
            if (!number(3, 365, 1)) return false;
        } else if (take('M')) {
            if (!number(2, 12, 1) || !take('.') || !number(1, 5, 1) || !take('.') || !number(1, 6)) {
                return false;
            }
        } else if (!number(3, 365)) {
            return false;
        }
        return !take('/') || offset(167);
    }

private:
    // One to max_digits decimal digits, whose value lies in [min, max].
    bool number(std::size_t max_digits, unsigned max, unsigned min = 0)
    {
        unsigned value = 0;
        std::size_t digits = 0;
        while (!at_end() && is_digit(text_[at_]) && digits < max_digits) {
            value = value * 10 + static_cast<unsigned>(text_[at_] - '0');
            ++at_;
            ++digits;
        }
        return digits > 0 && value >= min && value <= max && (at_end() || !is_digit(text_[at_]));
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The names that the zone database links to UTC, each also under "Etc/".
constexpr std::array<std::string_view, 9> utc_names = {
    "UTC", "UCT", "GMT", "GMT0", "GMT+0", "GMT-0", "Greenwich", "Universal", "Zulu",
};

std::string_view without_colon(std::string_view tz)
{
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    return tz;
}

// How much of a rule there is.
enum class RuleExtent { none, standard_time, without_dates, whole };

RuleExtent rule_extent(std::string_view text)
{
    RuleReader rule(text);
    if (!rule.name() || !rule.offset(24)) return RuleExtent::none;
    if (rule.at_end()) return RuleExtent::standard_time;
    if (!rule.name()) return RuleExtent::none;
    if (rule.starts_offset() && !rule.offset(24)) return RuleExtent::none;
    if (rule.at_end()) return RuleExtent::without_dates;
    const bool dates = rule.take(',') && rule.date() && rule.take(',') && rule.date() && rule.at_end();
    return dates ? RuleExtent::whole : RuleExtent::none;
}

// A zone file's numbers are big-endian.
std::uint32_t big_endian_32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
    }
    return value;
}

// One header and its data block, at `at`, whose times are time_size bytes
// wide (4 in the first block, 8 in the second); the offset just past it, or
// none where the block is not whole: counts that the file is too short for,
// no local time type, a transition to a type it lacks, or a type whose
// abbreviation it lacks.
std::optional<std::size_t> zone_block(std::string_view bytes, std::size_t at, std::size_t time_size)
{
    constexpr std::size_t header_size = 44;
    constexpr std::size_t type_size = 6;
    if (at > bytes.size() || bytes.size() - at < header_size || bytes.substr(at, 4) != "TZif") return {};
    const std::uint64_t ut_count = big_endian_32(bytes, at + 20);
    const std::uint64_t standard_count = big_endian_32(bytes, at + 24);
    const std::uint64_t leap_count = big_endian_32(bytes, at + 28);
    const std::uint64_t time_count = big_endian_32(bytes, at + 32);
    const std::uint64_t type_count = big_endian_32(bytes, at + 36);
    const std::uint64_t character_count = big_endian_32(bytes, at + 40);
    // Leap seconds are left out: glibc counts them and musl does not, so
    // the two would answer apart.
    if (type_count == 0 || character_count == 0 || leap_count != 0 || (ut_count != 0 && ut_count != type_count)
        || (standard_count != 0 && standard_count != type_count)) {
        return {};
    }
    const std::uint64_t data_size = time_count * (time_size + 1) + type_count * type_size + character_count
                                    + leap_count * (time_size + 4) + standard_count + ut_count;
    const std::size_t data = at + header_size;
    if (data_size > bytes.size() - data) return {};
    const std::size_t transition_types = data + time_count * time_size;
    for (std::size_t index = 0; index < time_count; ++index) {
        if (static_cast<unsigned char>(bytes[transition_types + index]) >= type_count) return {};
    }
    const std::size_t types = transition_types + time_count;
    for (std::size_t index = 0; index < type_count; ++index) {
        if (static_cast<unsigned char>(bytes[types + index * type_size + 5]) >= character_count) return {};
    }
    return data + data_size;
}

// Writes the parts into buffer with a closing NUL; empty when they do not fit.
std::string_view joined(std::string_view first, std::string_view second, std::span<char> buffer)
{
    const std::size_t length = first.size() + second.size();
    if (length >= buffer.size()) return {};
    char* end = std::copy(first.begin(), first.end(), buffer.data());
    end = std::copy(second.begin(), second.end(), end);
    *end = '\0';
    return {buffer.data(), length};
}

}  // namespace

bool is_posix_rule(std::string_view text) { return rule_extent(text) != RuleExtent::none; }

std::string_view rule_for_c_library(std::string_view tz, std::span<char> buffer)
{
    const std::string_view rule = without_colon(tz);
    if (rule.empty() || names_utc(rule)) return joined(utc_rule, {}, buffer);
    if (rule_extent(rule) == RuleExtent::without_dates) return joined(rule, default_dates, buffer);
    return joined(rule, {}, buffer);
}

bool names_utc(std::string_view name)
{
    constexpr std::string_view etc = "Etc/";
    if (name.starts_with(etc)) name.remove_prefix(etc.size());
    return std::find(utc_names.begin(), utc_names.end(), name) != utc_names.end();
}

ZoneRequest zone_request(const char* tz)
{
    if (tz == nullptr) return ZoneRequest::system_zone;
    const std::string_view name = without_colon(tz);
    if (name.empty() || is_posix_rule(name) || names_utc(name)) return ZoneRequest::rule;
    return ZoneRequest::zone_file;
}

std::string_view zone_file_path(std::string_view tz, const char* tzdir, std::span<char> buffer)
{
    const std::string_view name = without_colon(tz);
    std::string_view folder;
    if (!name.starts_with('/')) {
        folder = tzdir != nullptr && *tzdir != '\0' ? std::string_view(tzdir) : default_zone_folder;
    }
    const std::size_t length = folder.size() + (folder.empty() ? 0 : 1) + name.size();
    if (length >= buffer.size()) return {};
    char* end = std::copy(folder.begin(), folder.end(), buffer.data());
    if (!folder.empty()) *end++ = '/';
    end = std::copy(name.begin(), name.end(), end);
    *end = '\0';
    return {buffer.data(), length};
}

bool is_whole_zone_file(std::string_view bytes)
{
    const std::optional<std::size_t> first = zone_block(bytes, 0, 4);
    if (!first) return false;
    if (bytes[4] == '\0') return true;
    // Version 2 and later: the same again with 64-bit times, then the rule
    // for the times after the last transition between two line feeds, which
    // the C library searches for from the end. Without a rule musl answers
    // for UTC there, glibc for the last transition's offset.
    const std::optional<std::size_t> second = zone_block(bytes, *first, 8);
    return second && *second + 2 < bytes.size() && bytes[*second] == '\n' && bytes[*second + 1] != '\n'
           && bytes.back() == '\n';
}

}  // namespace vorlix::platform
