// Helpers of the application's tests: a private temporary folder, and a thread that stands in for the
// application's main thread as the page bridge's dispatcher.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/bridge/dispatcher.h"

namespace Velarn::Testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velarn-app-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ThreadDispatcher final : public App::IDispatcher {
 public:
  ThreadDispatcher() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ThreadDispatcher(const ThreadDispatcher&) = delete;
  ThreadDispatcher& operator=(const ThreadDispatcher&) = delete;
  ~ThreadDispatcher() override {
    work_.reset();
    thread_.join();
  }
  void Post(std::function<void()> work) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = hook_;
    }
    if (hook) hook();
    boost::asio::post(io_, std::move(work));
  }

  // `hook` runs at the start of every later Post, on the posting thread (a test may hold that thread
  // there); none when empty.
  void OnPost(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
  }

  // Runs `work` on the dispatcher's thread and waits for it.
  void Run(const std::function<void()>& work) {
    std::promise<void> done;
    Post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  std::mutex hook_mutex_;
  std::function<void()> hook_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace Velarn::Testing
