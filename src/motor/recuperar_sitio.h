#pragma once
// How a restore writes a file into its place below the target folder without
// ever leaving it: the folders on the way are made one at a time and none of
// them may be a link; the file is written whole under a short temporary name
// beside its place, dated, and renamed over it. One implementation per
// platform.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tresol::motor::sitio {

// A folder of the target, open for the writes into it. Move-only.
class Carpeta {
 public:
  Carpeta() = default;
  Carpeta(int fd, std::string ruta) : fd_(fd), ruta_(std::move(ruta)) {}
  Carpeta(Carpeta&& otra) noexcept : fd_(std::exchange(otra.fd_, -1)), ruta_(std::move(otra.ruta_)) {}
  Carpeta& operator=(Carpeta&&) = delete;
  Carpeta(const Carpeta&) = delete;
  ~Carpeta();
  int fd() const { return fd_; }  // -1 where folders are used by their path
  const std::string& ruta() const { return ruta_; }

 private:
  int fd_ = -1;
  std::string ruta_;
};

// An existing folder, as the user named it (a link to it is followed).
Carpeta abrir(const std::string& carpeta);

// The folder that holds the last of `partes` below `raiz`, making the missing
// ones. Nothing when one of them is a link (it could lead the write out of
// the target); a part that is a file, or any other failure, raises.
std::optional<Carpeta> abrir_carpetas(const std::filesystem::path& raiz,
                                      const std::vector<std::string>& partes);

using Salida = std::function<void(const char*, std::size_t)>;
using Llenar = std::function<void(const Salida&)>;

// A new name for a file's temporary beside it: ".tresol-" and 16 hexadecimal
// digits, short whatever the file's own name (which may be as long as the file
// system allows), hidden, and not the one of a temporary before it.
std::string nombre_temporal();

// Writes the file `nombre` of `carpeta` whole from what `llenar` hands the
// writer. `mtime_ns`, when given, dates it (access and modification). `ruta`
// names it in errors.
void escribir(const Carpeta& carpeta, const std::string& nombre, const std::string& ruta,
              std::optional<int64_t> mtime_ns, const Llenar& llenar);

}  // namespace tresol::motor::sitio
