#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

// Where the bytes of the lines end up: standard output, or a fake in tests.
class OutputSink {
public:
    // Whether the output is a console (a character device). Asked once, when
    // the first line is written.
    virtual bool is_console() = 0;

    // Writes all the bytes; returns 0, or the operating system's error number
    // when the write failed.
    virtual int write(std::string_view bytes) = 0;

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

    // Writes the pieces as one line, then CR LF. Returns 0, or the error number
    // of a write that failed while the line was written; after a failure the
    // rest of that line is dropped.
    int write_line(std::initializer_list<std::string_view> pieces);
    int write_line(std::string_view text) { return write_line({text}); }

    // Writes whatever the buffer still holds. A failure here is ignored: the
    // run is over and its exit code already settled.
    void flush_at_exit();

private:
    void append(std::string_view bytes);
    void flush();

    OutputSink& sink_;
    std::array<char, buffer_size> buffer_{};
    std::size_t used_ = 0;
    bool type_known_ = false;
    bool console_ = false;
    int error_ = 0;
};
