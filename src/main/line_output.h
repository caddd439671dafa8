#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform/io_error.h"

namespace vorlix {

// Where the bytes of the lines end up: standard output, or a fake in tests.
class OutputSink {
public:
    // Learns what the output is and sets up what writing to it needs. Called
    // once, when the first line is written, before any write.
    virtual void prepare() = 0;

    // Whether the output is a console (a character device), as prepare()
    // learned it.
    [[nodiscard]] virtual bool is_console() const = 0;

    // Writes all the bytes; returns why the write failed, if it did.
    virtual IoError write(std::string_view bytes) = 0;

protected:
    OutputSink() = default;
    OutputSink(const OutputSink&) = default;
    OutputSink& operator=(const OutputSink&) = default;
    ~OutputSink() = default;
};

// Lines of bytes, each ended by CR LF on every platform, through one 128-byte
// buffer. On a console the buffer goes out at the end of every line, so a
// person sees each line at once; into a file or a pipe it goes out only when
// full and at the end of the run, so the usual run costs one write at most.
class LineOutput {
public:
    static constexpr std::size_t buffer_size = 128;

    explicit LineOutput(OutputSink& sink) : sink_(sink) {}

    // Writes the pieces as one line, then CR LF. Returns the failure of a
    // write made while the line was written; after a failure the rest of
    // that line is dropped.
    IoError write_line(std::initializer_list<std::string_view> pieces);
    IoError write_line(std::string_view text) { return write_line({text}); }

    // Writes whatever the buffer still holds. A failure here is ignored: the
    // run is over and its exit code already settled.
    void flush_at_exit();

private:
    void append(std::string_view bytes);
    void flush();

    OutputSink& sink_;
    std::array<char, buffer_size> buffer_{};
    std::size_t used_ = 0;
    bool prepared_ = false;
    bool console_ = false;
    IoError error_;
};

}  // namespace vorlix
