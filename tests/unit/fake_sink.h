#pragma once

#include <string>
#include <vector>

#include "main/line_output.h"

// An output that records every write, and can be told to fail some of them.
class FakeSink final : public OutputSink {
public:
    explicit FakeSink(bool console) : console_(console) {}

    bool is_console() override
    {
        ++type_queries;
        return console_;
    }

    int write(std::string_view bytes) override
    {
        const std::size_t index = writes.size();
        writes.emplace_back(bytes);
        if (index < failures.size() && failures[index] != 0) return failures[index];
        written += bytes;
        return 0;
    }

    std::vector<std::string> writes;  // every write asked for, failed or not
    std::string written;              // the bytes of the writes that succeeded
    std::vector<int> failures;        // the error number for each write, 0 to succeed
    int type_queries = 0;

private:
    bool console_;
};
