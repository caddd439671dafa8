#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.h"

namespace vorlix {
namespace {

std::vector<std::string> split(std::string_view line)
{
    CommandLineWords words(line);
    CommandLineWords::Word word;
    std::vector<std::string> result;
    while (words.next(word)) result.emplace_back(word.text());
    return result;
}

struct SplitCase {
    std::string line;
    std::vector<std::string> words;
};

TEST(CommandLineWords, SplitsByTheWindowsRules)
{
    const SplitCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"Vorlix 22:00 06:00", {"Vorlix", "22:00", "06:00"}},
        {"Vorlix\t22:00\t\t06:00\r\n", {"Vorlix", "22:00", "06:00"}},
        {"a\x01" "b\x1f" "c d", {"a", "b", "c", "d"}},
        {"\x7f\x80 \xff", {"\x7f\x80", "\xff"}},
        // Quoted sections keep separators; the quotes are dropped.
        {"ab\"c d\"e", {"abc de"}},
        {"\"/?\"", {"/?"}},
        {"\"/ ?\"", {"/ ?"}},
        {"\"10:00 11:00\"", {"10:00 11:00"}},
        {"\"a\"\"b\"", {"ab"}},
        {"x\"a\tb", {"xa\tb"}},
        {"\" \"", {" "}},
        {"a\\\"b c\"", {"a\\b c"}},
        // An empty pair of quotes is never a word, and a lone quote at the
        // very end leaves nothing behind.
        {"\"\"", {}},
        {"\"\" \"\"\"\" 10:00", {"10:00"}},
        {"Vorlix \"\" 10:00 11:00", {"Vorlix", "10:00", "11:00"}},
        {"\"\"abc", {"abc"}},
        {"a \"", {"a"}},
        {"a\"\"b", {"ab"}},
    };
    for (const SplitCase& c : cases) EXPECT_EQ(split(c.line), c.words) << c.line;
}

TEST(CommandLineWords, AFullWordEndsAndTheRestBeginsTheNext)
{
    const std::size_t limit = CommandLineWords::max_word_length;
    const std::string full(limit, 'a');

    EXPECT_EQ(split(full), std::vector<std::string>{full});
    EXPECT_EQ(split(full + "bc d"), (std::vector<std::string>{full, "bc", "d"}));
    // Right after a full word the next one starts, so a pair of quotes there
    // vanishes like at any word's start.
    EXPECT_EQ(split(full + "\"\"x"), (std::vector<std::string>{full, "x"}));
    EXPECT_EQ(split(full + "\"x y\""), (std::vector<std::string>{full, "x y"}));

    // A quoted section that outgrows a word goes on in the next word.
    const std::string quoted = "\"" + full + " z\" w";
    EXPECT_EQ(split(quoted), (std::vector<std::string>{full, " z", "w"}));
    EXPECT_EQ(split("\"" + full + "\" w"), (std::vector<std::string>{full, "w"}));

    const std::vector<std::string> long_line = split(std::string(3 * limit + 5, 'q'));
    ASSERT_EQ(long_line.size(), 4u);
    EXPECT_EQ(long_line[3], "qqqqq");
}

}  // namespace
}  // namespace vorlix
