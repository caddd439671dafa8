#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/line_output.h"

namespace vorlix {

// An output that records every write, and can be told to fail some of them.
class FakeSink final : public OutputSink {
public:
    explicit FakeSink(bool console) : console_(console) {}

    void prepare() override { ++preparations; }

    [[nodiscard]] bool is_console() const override { return console_; }

    IoError write(std::string_view bytes) override
    {
        EXPECT_EQ(preparations, 1) << "written before it was prepared";
        const std::size_t index = writes.size();
        writes.emplace_back(bytes);
        if (index < failures.size() && failures[index].failed()) return failures[index];
        written += bytes;
        return {};
    }

    std::vector<std::string> writes;  // every write asked for, failed or not
    std::string written;              // the bytes of the writes that succeeded
    std::vector<IoError> failures;    // the failure of each write; a default one succeeds
    int preparations = 0;

private:
    bool console_;
};

}  // namespace vorlix
