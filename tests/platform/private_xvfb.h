// An Xvfb of a test's own, for tests that need a server set up in a particular way (another depth,
// an extension left out, a TCP listener). It picks a free display and is gone with the object.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Velarn::Testing {

class PrivateXvfb {
 public:
  explicit PrivateXvfb(std::vector<std::string> options) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> words = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      throw std::runtime_error("Xvfb could not be started");
    }
    // The number arrives once the server takes clients.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    number_ = number;
  }
  ~PrivateXvfb() {
    End();
    if (hold_ >= 0) close(hold_);
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  [[nodiscard]] const std::string& Number() const { return number_; }

  // Ends the server at once, as a crash would; its clients see the connection drop. The display number
  // stays taken until the object is gone, or another test's server could take it at once and the clients
  // would reach that one: servers that pick a free number skip one whose abstract socket is bound, and
  // clients are refused there as no one listens.
  void Stop() {
    if (pid_ <= 0) return;
    End();
    const std::string path = "/tmp/.X11-unix/X" + number_;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    hold_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (hold_ >= 0 && bind(hold_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("display :" + number_ + " was taken as soon as its server ended");
    }
  }

 private:
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  pid_t pid_ = 0;
  int hold_ = -1;
  std::string number_;
};

}  // namespace Velarn::Testing
