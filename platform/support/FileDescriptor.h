// An open file descriptor, closed with its owner.
#pragma once

#include <unistd.h>

#include <utility>

// Moving hands the descriptor over and leaves -1 behind, which the destructor skips, so one owner
// closes it.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : FFd(fd) {}
    TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TFd& operator=(TFd&& other) noexcept {
        // Without this test a self-move would close the descriptor and go on holding its number.
        if (this != &other) {
            if (FFd >= 0) ::close(FFd);
            FFd = std::exchange(other.FFd, -1);
        }
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (FFd >= 0) ::close(FFd);
    }
    int Get() const { return FFd; }
    explicit operator bool() const { return FFd >= 0; }

private:
    int FFd = -1;
};
