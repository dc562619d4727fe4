#pragma once
// A POSIX file descriptor, closed when it goes out of scope.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/sistema.h"

namespace tresol::base {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& otro) noexcept : fd_(std::exchange(otro.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  // Hands the descriptor over: it is no longer closed here.
  int soltar() noexcept { return std::exchange(fd_, -1); }
  // Closes now, so that a late write failure is reported (ErrorSO with `ruta`).
  void cerrar(const std::string& ruta) {
    if (::close(soltar()) != 0 && errno != EINTR) throw error_so(errno, ruta);
  }

 private:
  int fd_;
};

}  // namespace tresol::base
