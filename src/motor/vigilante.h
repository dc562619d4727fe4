#pragma once
// The real-time watcher of one job: it reports every file created, modified
// or given a new name under the job's origins, as the system tells it,
// without walking the sources for changes.
//
// One thread per origin ("vigilante-<job id>") with one 64 KiB buffer.
//
// On Windows each thread reads the changes of its folder's whole tree with
// ReadDirectoryChangesW (file names, sizes, last writes, creations):
//   - an existing folder reports every entry added, modified or given a new
//     name anywhere in its tree;
//   - an existing file is watched through its folder and only its own path
//     is reported (names compared without regard to letter case);
//   - an origin that does not exist is watched through its parent folder, and
//     only its own path and what appears below it are reported.
// A read that returns nothing means the system dropped changes.
//
// Elsewhere each thread has its own inotify instance:
//   - an existing folder is watched with its whole tree; folders created in it
//     are watched as they appear and looked through once, so that files made
//     before their watch are not missed; a folder moved or renamed into the
//     tree is watched from then on, but what it holds is not reported;
//   - files and missing origins as on Windows.
// Only regular files and other non-folders are reported there, each as its
// folder joined with its name; on Windows a folder's own record may come too
// (a run over listed paths passes over folders).
//
// Deletions and old names are not reported.
//
// `fallo` is set when a folder cannot be watched (the parent of a missing
// origin included), the watched folder itself goes away, or a read fails;
// it is never cleared, and the other origins' threads go on. `desbordado` is
// set when the system dropped changes (its queue overflowed); the real-time
// check takes it and asks for a full pass.
//
// detener() wakes every thread (an eventfd here; a stop event and CancelIoEx
// on each folder handle on Windows); each thread closes its own handles.
// Once detener() returns, `avisar` is not called again. It never waits for a
// thread otherwise.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motor/motor.h"

namespace tresol::motor {

class Vigilante : public Vigilancia {
 public:
  // Receives (job id, absolute path) for each reported change, on a watcher
  // thread.
  using Avisar = std::function<void(int64_t tid, const std::string& ruta)>;

  // Starts the threads at once and returns.
  Vigilante(int64_t tid, std::vector<std::string> origenes, Avisar avisar);
  // Stops the watcher.
  ~Vigilante() override;
  Vigilante(const Vigilante&) = delete;
  Vigilante& operator=(const Vigilante&) = delete;

  void detener() override;
  const std::vector<std::string>& origenes() const override { return origenes_; }
  bool fallo() const override;
  bool tomar_desborde() override;
  bool desbordado() const;
  int64_t tid() const { return tid_; }
  // Threads of this watcher still running (they end soon after detener()).
  int hilos() const;
  // Whether every thread has its watches in place or has ended: changes
  // from then on are seen.
  bool preparado() const;

  // Buffer of each thread's reads.
  static constexpr size_t TAM_BUFFER = 65536;

  struct Estado;

 private:
  int64_t tid_;
  std::vector<std::string> origenes_;
  std::shared_ptr<Estado> estado_;
};

}  // namespace tresol::motor
