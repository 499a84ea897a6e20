/*
 * Keeps the latest samples in a ring, which Note overwrites oldest first once full, and computes
 * median and 99th percentile on demand. Current copies the ring under the lock and sorts
 * afterwards, so Note never waits for a sort.
 */
#include "app/live_view/frame_ages.h"

#include <algorithm>

void FrameAges::Note(double milliseconds) {
    std::lock_guard lock(mutex_);
    if (ring_.size() < window_) {
        ring_.push_back(milliseconds);
    } else {
        ring_[next_] = milliseconds;
    }
    next_ = (next_ + 1) % window_;
    last_ = milliseconds;
}

FrameAges::Figures FrameAges::Current() const {
    std::vector<double> sorted;
    Figures figures;
    {
        std::lock_guard lock(mutex_);
        sorted = ring_;
        figures.lastMs = last_;
    }
    figures.samples = sorted.size();
    if (sorted.empty()) {
        return figures;
    }
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest sample with at least p of them at or below it.
    const auto rank = [&](double p) {
        // Adding 0.999999 before truncating rounds up: five samples at 0.5 give 3.499999, so rank
        // 3, the middle one.
        const std::size_t index =
            static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
        return sorted[std::clamp<std::size_t>(index, 1, sorted.size()) - 1];
    };
    figures.medianMs = rank(0.5);
    figures.p99Ms = rank(0.99);
    return figures;
}
