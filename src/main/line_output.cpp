#include "line_output.h"

#include <algorithm>

int LineOutput::write_line(std::initializer_list<std::string_view> pieces)
{
    if (!type_known_) {
        console_ = sink_.is_console();
        type_known_ = true;
    }
    for (const std::string_view piece : pieces) append(piece);
    append("\r\n");
    if (console_) flush();

    const int error = error_;
    error_ = 0;
    return error;
}

void LineOutput::flush_at_exit()
{
    flush();
}

void LineOutput::append(std::string_view bytes)
{
    while (!bytes.empty() && error_ == 0) {
        const std::size_t room = buffer_size - used_;
        const std::size_t taken = std::min(room, bytes.size());
        std::copy_n(bytes.data(), taken, buffer_.data() + used_);
        used_ += taken;
        bytes.remove_prefix(taken);
        if (used_ == buffer_size) flush();
    }
}

void LineOutput::flush()
{
    if (used_ == 0) return;
    const int error = sink_.write({buffer_.data(), used_});
    // A failed write loses its bytes; they are not offered again.
    used_ = 0;
    if (error_ == 0) error_ = error;
}
