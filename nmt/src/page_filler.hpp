// Fresh pages made ready on helper threads, ahead of a reader that fills a region of new
// memory in order. Zeroing a page that is touched for the first time is the larger part of
// reading a model into memory of its own (and on a virtual machine, whose host backs it then,
// much more): the helpers do it beside the read instead of the reader doing it in the read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace nmt {

class PageFiller {
 public:
  // Up to `helpers` threads, started with the first region worth them.
  explicit PageFiller(int helpers);
  PageFiller(const PageFiller&) = delete;
  PageFiller& operator=(const PageFiller&) = delete;
  ~PageFiller();  // stops the helpers and waits for them

  // Regions smaller than this are left to the reader.
  static constexpr std::size_t kMinRegion = std::size_t{8} << 20;
  // Pages are made ready this many bytes at a time (a huge page).
  static constexpr std::size_t kChunk = std::size_t{2} << 20;

  // The helpers leave the previous region (settle() first) and wait for reach() in this one:
  // `size` bytes at `begin`, mapped and writable while the filler works on it.
  void region(std::byte* begin, std::size_t size);
  // The helpers make the region's pages ready up to `end` bytes from its start (at most its size).
  void reach(std::size_t end);
  // Stops the helpers taking more of the region, waits for those at work, and returns the end
  // of what they made ready: the region's pages past it are untouched by them.
  std::size_t settle();

 private:
  void help();

  int helpers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, idle_;
  std::byte* begin_ = nullptr;
  std::size_t size_ = 0, next_ = 0, end_ = 0;
  int busy_ = 0;
  bool stop_ = false, unsupported_ = false;
};

}  // namespace nmt
