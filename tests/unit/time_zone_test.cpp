#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "platform/time_zone.h"

namespace vorlix::platform {
namespace {

TEST(ZoneRequest, TellsRulesAndUtcFromNamesThatNeedAFile)
{
    constexpr auto system_zone = ZoneRequest::system_zone;
    constexpr auto rule = ZoneRequest::rule;
    constexpr auto zone_file = ZoneRequest::zone_file;
    const std::pair<const char*, ZoneRequest> cases[] = {
        {nullptr, system_zone},
        // Set but empty, or a colon alone: UTC.
        {"", rule},
        {":", rule},
        // Rules, as the end-to-end tests and users write them.
        {"UTC0", rule},
        {"EST5EDT", rule},
        {"<+0530>-5:30", rule},
        {"VLX+05:30", rule},
        {"VLX-14:05:59", rule},
        {"CET-1CEST,M3.5.0,M10.5.0/3", rule},
        {"EST5EDT4,M3.2.0/2:00:00,M11.1.0/2", rule},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", rule},
        {"IST-2IDT,M3.4.4/26,M10.5.0", rule},
        {"AAA3BBB,J60,300", rule},
        {":EST5EDT", rule},
        // Names that mean UTC without a zone file.
        {"UTC", rule},
        {"GMT", rule},
        {"Etc/UTC", rule},
        {"Etc/GMT-0", rule},
        {"Zulu", rule},
        {":UTC", rule},
        // Everything else only a zone file can name.
        {"Europe/Berlin", zone_file},
        {"Europe/Berln", zone_file},
        {":Europe/Berln", zone_file},
        {"/etc/localtime", zone_file},
        {"Foo", zone_file},
        {"Etc/GMT+5", zone_file},
        {"utc", zone_file},
        {"UTC ", zone_file},
        {"Etc/", zone_file},
    };
    for (const auto& [tz, request] : cases) {
        EXPECT_EQ(zone_request(tz), request) << (tz == nullptr ? "(unset)" : tz);
    }
}

TEST(IsPosixRule, TakesOnlyAWholeRule)
{
    const std::pair<std::string_view, bool> cases[] = {
        {"UTC0", true},
        {"EST+5", true},
        {"JST-9", true},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3", true},
        {"ABC24", true},
        {"<A1B>0", true},
        {"EST5EDT,M3.2.0/-167,M11.1.0/167", true},
        // What the C library would read a part of and quietly fill up.
        {"EST", false},
        {"EST5 garbage", false},
        {"EST5EDT,", false},
        {"EST5EDT,M3.2.0", false},
        {"EST5EDT,M3.2.0,", false},
        {"EST5EDT,M3.2.0,M11.1.0x", false},
        {"EST5EDT,M13.1.0,M11.1.0", false},
        {"EST5EDT,M3.6.0,M11.1.0", false},
        {"EST5EDT,M3.2.7,M11.1.0", false},
        {"EST5EDT,J0,J365", false},
        {"EST5EDT,366,0", false},
        {"EST5EDT,0/168,1", false},
        {"ES5", false},
        {"<AB>5", false},
        {"<ABC5", false},
        {"<A B>5", false},
        {"EST25", false},
        {"EST5:60", false},
        {"EST5:30:60", false},
        {"EST5:30:00:00", false},
        {"EST+", false},
        {"EST5EDT+", false},
        {"EST5ED", false},
        {"5EST", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_posix_rule(text), valid) << text;
}

TEST(RuleForCLibrary, GivesTheRuleThatGlibcAndMuslReadAlike)
{
    std::array<char, 64> buffer{};
    const std::pair<std::string_view, std::string_view> cases[] = {
        // UTC with no file read: glibc reads these from zone files.
        {"", "UTC0"},
        {":", "UTC0"},
        {"UTC", "UTC0"},
        {":Etc/UTC", "UTC0"},
        {"Zulu", "UTC0"},
        // Daylight saving time without dates: musl would keep it all year.
        {"EST5EDT", "EST5EDT,M3.2.0,M11.1.0"},
        {":EST5EDT", "EST5EDT,M3.2.0,M11.1.0"},
        {"CET-1CEST", "CET-1CEST,M3.2.0,M11.1.0"},
        {"EST5EDT4", "EST5EDT4,M3.2.0,M11.1.0"},
        {"<+0530>-5:30<+0630>", "<+0530>-5:30<+0630>,M3.2.0,M11.1.0"},
        // As they stand, but for a leading colon, which musl reads as "a file".
        {"UTC0", "UTC0"},
        {"VLX-9", "VLX-9"},
        {":VLX-9", "VLX-9"},
        {":<+09>-9", "<+09>-9"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
        // Too long for the buffer, as it stands or once completed: no rule.
        {"<ABCDEFGHIJKLMNOPQRSTUVWXYZ>5<ABCDEFGHIJKLMNOPQRSTU>", ""},
        {"<ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ>5", ""},
    };
    for (const auto& [tz, handed] : cases) {
        const std::string_view made = rule_for_c_library(tz, buffer);
        EXPECT_EQ(made, handed) << tz;
        if (!made.empty()) {
            EXPECT_EQ(made.data()[made.size()], '\0');
        }
    }
}

TEST(ZoneFilePath, FollowsTzdirAndKeepsAbsolutePaths)
{
    std::array<char, 64> buffer{};
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"Europe/Berlin", nullptr, "/usr/share/zoneinfo/Europe/Berlin"},
        {":Europe/Berlin", nullptr, "/usr/share/zoneinfo/Europe/Berlin"},
        {"Europe/Berlin", "", "/usr/share/zoneinfo/Europe/Berlin"},
        {"Europe/Berlin", "/tmp/zones", "/tmp/zones/Europe/Berlin"},
        {"/etc/localtime", "/tmp/zones", "/etc/localtime"},
        {":/etc/localtime", nullptr, "/etc/localtime"},
        // Too long for the buffer: no path rather than a cut one.
        {"Europe/Berlin", "/a/folder/whose/name/is/longer/than/the/buffer/holds", ""},
    };
    for (const auto& [tz, tzdir, path] : cases) {
        const std::string_view made = zone_file_path(tz, tzdir, buffer);
        EXPECT_EQ(made, path) << tz;
        if (!made.empty()) {
            EXPECT_EQ(made.data()[made.size()], '\0');
        }
    }
}

// A zone file of version 2 with one transition to one type, built field by
// field, so that each case below can break one of them.
class ZoneFile {
public:
    std::uint32_t time_count = 1, type_count = 1, character_count = 4, transition_type = 0, abbreviation = 0;
    bool footer = true;

    [[nodiscard]] std::string bytes() const
    {
        std::string out;
        block(out, 4);
        block(out, 8);
        if (footer) out += "\nJST-9\n";
        return out;
    }

private:
    static void number(std::string& out, std::uint64_t value, std::size_t size)
    {
        for (std::size_t index = size; index-- > 0;) out += static_cast<char>((value >> (8 * index)) & 0xff);
    }

    void block(std::string& out, std::size_t time_size) const
    {
        out += "TZif2";
        out.append(15, '\0');
        for (const std::uint32_t count : {0U, 0U, 0U, time_count, type_count, character_count}) number(out, count, 4);
        for (std::uint32_t index = 0; index < time_count; ++index) number(out, 0, time_size);
        for (std::uint32_t index = 0; index < time_count; ++index) number(out, transition_type, 1);
        for (std::uint32_t index = 0; index < type_count; ++index) {
            number(out, 9 * 3600, 4);
            number(out, 0, 1);
            number(out, abbreviation, 1);
        }
        out.append("JST\0", 4);
        out.resize(out.size() + character_count - 4, '\0');
    }
};

TEST(IsWholeZoneFile, TakesOnlyAFileWhoseCountsHold)
{
    EXPECT_TRUE(is_whole_zone_file(ZoneFile{}.bytes()));
    const std::string whole = ZoneFile{}.bytes();
    std::string version_1 = whole.substr(0, 44 + 15);  // the first header and block alone
    version_1[4] = '\0';
    EXPECT_TRUE(is_whole_zone_file(version_1));
    version_1.pop_back();
    EXPECT_FALSE(is_whole_zone_file(version_1));
    // The bytes with the count at `at` of a header made to say value.
    auto counted = [](std::string bytes, std::size_t at, std::uint32_t value) {
        for (std::size_t index = 0; index < 4; ++index) bytes[at + index] = static_cast<char>(value >> (24 - 8 * index));
        return bytes;
    };
    auto broken = [](auto change) {
        ZoneFile file;
        change(file);
        return file.bytes();
    };
    const std::pair<std::string, const char*> cases[] = {
        {whole.substr(0, whole.size() - 1), "the closing line feed missing"},
        {whole.substr(0, 100), "cut short"},
        {"TZi", "shorter than a header"},
        {"root:x:0:0:root:/root:/bin/bash" + std::string(40, ' '), "no zone file"},
        {broken([](ZoneFile& file) { file.footer = false; }), "no closing rule"},
        {counted(whole, 32, 0x10000000), "more transitions than the file holds"},
        {broken([](ZoneFile& file) { file.type_count = 0; }), "no local time type"},
        {broken([](ZoneFile& file) { file.transition_type = 1; }), "a transition to a type it lacks"},
        {broken([](ZoneFile& file) { file.abbreviation = 4; }), "an abbreviation it lacks"},
        {counted(whole, 40, 0xffffffff), "more abbreviation bytes than it holds"},
        {counted(whole, 44 + 15 + 36, 2), "a second header with more types than it holds"},
        {whole.substr(0, whole.size() - 7) + "\n\n", "no rule after the last transition, as under right/"},
    };
    for (const auto& [bytes, what] : cases) EXPECT_FALSE(is_whole_zone_file(bytes)) << what;
}

TEST(IsWholeZoneFile, TakesEveryFileOfTheZoneDatabase)
{
    // Each installed zone file, read as the program reads one: all of them
    // but those under right/.
    const std::filesystem::path database = "/usr/share/zoneinfo";
    if (!std::filesystem::is_directory(database)) GTEST_SKIP() << "no zone files (tzdata)";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(database)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!bytes.starts_with("TZif")) continue;
        // The zones with leap seconds, and no rule after their last
        // transition, are the ones that glibc and musl read apart.
        const bool leap_seconds = entry.path().string().starts_with("/usr/share/zoneinfo/right/");
        EXPECT_EQ(is_whole_zone_file(bytes), !leap_seconds) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 300U);
}

}  // namespace
}  // namespace vorlix::platform
