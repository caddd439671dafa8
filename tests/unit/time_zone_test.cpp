#include <gtest/gtest.h>

#include <array>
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
        // glibc answers for the system's zone here, musl for UTC.
        {"", "UTC0"},
        {":", "UTC0"},
        // Daylight saving time without dates: musl would keep it all year.
        {"EST5EDT", "EST5EDT,M3.2.0,M11.1.0"},
        {":EST5EDT", "EST5EDT,M3.2.0,M11.1.0"},
        {"CET-1CEST", "CET-1CEST,M3.2.0,M11.1.0"},
        {"EST5EDT4", "EST5EDT4,M3.2.0,M11.1.0"},
        {"<+0530>-5:30<+0630>", "<+0530>-5:30<+0630>,M3.2.0,M11.1.0"},
        // Read alike as they stand.
        {"UTC0", ""},
        {"VLX-9", ""},
        {"<+09>-9", ""},
        {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
        {"UTC", ""},
        {"Etc/UTC", ""},
        // Too long for the buffer once completed: left as it stands.
        {"<ABCDEFGHIJKLMNOPQRSTUVWXYZ>5<ABCDEFGHIJKLMNOPQRSTU>", ""},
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

TEST(IsZoneFileHeader, KnowsTheMagic)
{
    EXPECT_TRUE(is_zone_file_header("TZif2\0\0\0"));
    EXPECT_FALSE(is_zone_file_header("TZi"));
    EXPECT_FALSE(is_zone_file_header("root:x:0:0"));
}

}  // namespace
}  // namespace vorlix::platform
