// A source stream for an offer whose first read waits until the test lets it go: the staging copy
// is held there, on its own thread, for as long as the test needs, and the test sees when the copy
// reached it and when the stream was closed. The stream owns its buffer and shares the latch with
// the test, so a copy that runs on after its transfer gave up on it never touches anything of the
// test's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

namespace Velarn::Testing {

class SourceHold {
 public:
  // The copy reached the first read and waits there.
  [[nodiscard]] bool Reading() const { return reading_; }
  // The stream was closed (the copy let go of it).
  [[nodiscard]] bool Closed() const { return closed_; }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }

 private:
  friend class HeldSource;
  void Wait() {
    reading_ = true;
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::atomic<bool> reading_ = false;
  std::atomic<bool> closed_ = false;
};

class HeldSource final : public std::istream {
 public:
  HeldSource(std::shared_ptr<SourceHold> hold, std::string bytes)
      : std::istream(nullptr), buffer_(std::move(hold), std::move(bytes)) {
    rdbuf(&buffer_);
  }
  HeldSource(const HeldSource&) = delete;
  HeldSource& operator=(const HeldSource&) = delete;
  ~HeldSource() override { buffer_.hold->closed_ = true; }

 private:
  struct Buffer final : std::streambuf {
    Buffer(std::shared_ptr<SourceHold> held, std::string content)
        : hold(std::move(held)), bytes(std::move(content)) {}
    int_type underflow() override {
      if (given) return traits_type::eof();
      hold->Wait();
      given = true;
      if (bytes.empty()) return traits_type::eof();
      setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
      return traits_type::to_int_type(bytes[0]);
    }
    std::shared_ptr<SourceHold> hold;
    std::string bytes;
    bool given = false;
  };
  Buffer buffer_;
};

}  // namespace Velarn::Testing
