// How old frames were when they went out: from the camera's read completing to the frame's last
// byte written to a viewer's socket. Kept over the most recent sends, for the status figures.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

class FrameAges {
  public:
    struct Figures {
        std::size_t samples = 0;
        double lastMs = 0, medianMs = 0, p99Ms = 0;
    };

    explicit FrameAges(std::size_t window = 512) : window_(window) {}

    void Note(double milliseconds);
    Figures Current() const;

  private:
    const std::size_t window_;
    mutable std::mutex mutex_;
    std::vector<double> ring_;
    std::size_t next_ = 0;
    double last_ = 0;
};
