#include "page_filler.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <system_error>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the reader fills its pages
#endif

namespace nmt {

namespace {
constexpr std::size_t kPage = 4096;
}  // namespace

PageFiller::PageFiller(int helpers) : helpers_(std::max(0, helpers)) {}

PageFiller::~PageFiller() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void PageFiller::region(std::byte* begin, std::size_t size) {
  settle();
  const std::lock_guard lock(mutex_);
  begin_ = begin;
  size_ = size;
  next_ = end_ = 0;
  if (size < kMinRegion || unsupported_) return;
  // Threads that cannot start leave the work to the reader.
  try {
    while (static_cast<int>(threads_.size()) < helpers_) threads_.emplace_back([this] { help(); });
  } catch (const std::system_error&) {
  }
}

void PageFiller::reach(std::size_t end) {
  {
    const std::lock_guard lock(mutex_);
    if (size_ < kMinRegion || unsupported_) return;
    // Whole pages, within the mapping (which spans whole pages).
    const auto pages = [](std::size_t n) { return (n + kPage - 1) / kPage * kPage; };
    end_ = std::max(end_, std::min(pages(end), pages(size_)));
  }
  work_.notify_all();
}

std::size_t PageFiller::settle() {
  std::unique_lock lock(mutex_);
  end_ = next_;
  idle_.wait(lock, [this] { return busy_ == 0; });
  return next_;
}

void PageFiller::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || next_ < end_; });
    if (stop_) return;
    const std::size_t at = next_, length = std::min(kChunk - at % kChunk, end_ - at);
    std::byte* begin = begin_;
    next_ += length;
    ++busy_;
    lock.unlock();
    const bool done = madvise(begin + at, length, MADV_POPULATE_WRITE) == 0;
    lock.lock();
    // Without the advice (an older kernel, or memory it cannot fill), the reader fills its pages.
    if (!done) unsupported_ = true, end_ = next_;
    if (--busy_ == 0) idle_.notify_all();
  }
}

}  // namespace nmt
