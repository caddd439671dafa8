#include "platform/time_zone.h"

#include <algorithm>
#include <array>
#include <cstddef>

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
enum class RuleParts { none, standard_time, without_dates, whole };

RuleParts rule_parts(std::string_view text)
{
    RuleReader rule(text);
    if (!rule.name() || !rule.offset(24)) return RuleParts::none;
    if (rule.at_end()) return RuleParts::standard_time;
    if (!rule.name()) return RuleParts::none;
    if (rule.starts_offset() && !rule.offset(24)) return RuleParts::none;
    if (rule.at_end()) return RuleParts::without_dates;
    const bool dates = rule.take(',') && rule.date() && rule.take(',') && rule.date() && rule.at_end();
    return dates ? RuleParts::whole : RuleParts::none;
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

bool is_posix_rule(std::string_view text) { return rule_parts(text) != RuleParts::none; }

std::string_view rule_for_c_library(std::string_view tz, std::span<char> buffer)
{
    const std::string_view rule = without_colon(tz);
    if (rule.empty()) return joined(utc_rule, {}, buffer);
    if (rule_parts(rule) == RuleParts::without_dates) return joined(rule, default_dates, buffer);
    return {};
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

bool is_zone_file_header(std::string_view bytes) { return bytes.starts_with("TZif"); }

}  // namespace vorlix::platform
