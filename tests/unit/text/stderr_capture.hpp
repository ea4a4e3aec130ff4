// Points file descriptor 2 at a pipe while it lives, so a test can read back the exact bytes
// a function wrote to standard error. A pipe rather than a file: writes above the pipe's
// atomic size may interleave there, which is what the logger has to prevent.
#pragma once

#include <array>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorlan::test {

class StderrCapture {
public:
    StderrCapture() {
        std::array<int, 2> fds{-1, -1};
        if (::pipe(fds.data()) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        saved_fd_ = ::dup(STDERR_FILENO);
        EXPECT_GE(::dup2(fds[1], STDERR_FILENO), 0);
        ::close(fds[1]);
        reader_ = std::thread([this, read_fd = fds[0]] {
            std::array<char, 65536> buffer{};
            ssize_t n = 0;
            while ((n = ::read(read_fd, buffer.data(), buffer.size())) > 0) {
                text_.append(buffer.data(), static_cast<std::size_t>(n));
            }
            ::close(read_fd);
        });
    }
    ~StderrCapture() { Finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores the real standard error and gives back everything written meanwhile.
    std::string Finish() {
        if (saved_fd_ >= 0) {
            ::dup2(saved_fd_, STDERR_FILENO);
            ::close(saved_fd_);
            saved_fd_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        return text_;
    }

private:
    int saved_fd_ = -1;
    std::thread reader_;
    std::string text_;
};

} // namespace vorlan::test
