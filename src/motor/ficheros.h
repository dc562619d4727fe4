#pragma once
// The engine's own file work on this computer, behind one small interface:
// temporaries, whole-file reads and writes, dating a file, and the few
// questions about a path the runs ask. Paths are UTF-8 text; on Windows
// every call goes through the wide functions and the long-path form, so no
// length limit applies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "motor/recorrido.h"

namespace tresol::motor {

// A file open for reading or writing. Owns its handle: destroying it closes
// it. Move-only; one thread at a time. Failures raise base::ErrorSO with the
// path as the caller gave it.
class Fichero {
 public:
  enum class Modo {
    leer,       // an existing file, from its start
    reescribir,  // an existing file, emptied first
    // A file this program has just made empty (temporal_nuevo), opened as it
    // is: emptying it again would make ext4 flush it to disk at its close,
    // as it does for a file replaced by truncation.
    escribir_nuevo
  };
  Fichero() = default;
  Fichero(const std::string& ruta, Modo modo);
  Fichero(Fichero&& otro) noexcept : h_(std::exchange(otro.h_, -1)), ruta_(std::move(otro.ruta_)) {}
  Fichero& operator=(Fichero&& otro) noexcept;
  Fichero(const Fichero&) = delete;
  Fichero& operator=(const Fichero&) = delete;
  ~Fichero();

  // Up to n bytes; fewer only at the end, 0 at the end.
  std::size_t leer(char* destino, std::size_t n);
  // All n bytes, or an error.
  void escribir(const char* datos, std::size_t n);
  // Access and modification time, in nanoseconds since 1970 (on Windows in
  // the system's own 100 ns steps).
  void fechar(int64_t mtime_ns);
  // Closes now, so that a late write failure is reported.
  void cerrar();
  bool abierto() const noexcept { return h_ != -1; }
  const std::string& ruta() const noexcept { return ruta_; }

  // The system's handle: the descriptor here, the HANDLE on Windows.
  intptr_t nativo() const noexcept { return h_; }
  // Takes over a handle opened elsewhere.
  static Fichero de_nativo(intptr_t h, std::string ruta) {
    Fichero f;
    f.h_ = h;
    f.ruta_ = std::move(ruta);
    return f;
  }

 private:
  intptr_t h_ = -1;
  std::string ruta_;
};

// Copies up to n bytes from the descriptor `fuente` (at its offset) to the
// end of `destino` inside the kernel: the bytes copied, 0 at the end of the
// source, -1 when the platform or the two file systems cannot (nothing was
// copied; the caller goes on through a buffer). A failure raises
// base::ErrorSO naming `destino` when it is out of room, else the source.
int64_t copiar_en_nucleo(int fuente, const std::string& ruta_fuente, Fichero& destino, std::size_t n);

// The Spanish text of a system error code (errno here, GetLastError on Windows).
std::string texto_error_sistema(int codigo);

// The error of a system error code, as base::ErrorSO (or FicheroBloqueado).
[[noreturn]] void lanzar_error_sistema(int codigo, const std::string& ruta);

// A new empty file "tresol-<unique><sufijo>" in carpeta, created exclusively
// and closed; its path. A failure raises ErrorTemporal.
std::string temporal_nuevo(const std::string& carpeta, const std::string& sufijo);

// Removes what temporal_nuevo made in carpeta and an earlier process left
// there (a stop or a kill in the middle of a file); how many went. Only for
// a folder no other process of ours uses.
int quitar_temporales_dejados(const std::string& carpeta);

// Removes a file. 0 when it is gone (or was never there), else the system's
// error code.
int quitar_fichero(const std::string& ruta) noexcept;
// The same, raising base::ErrorSO on failure.
void quitar_fichero_o_fallar(const std::string& ruta);

// Size and modification time of a path, links followed; a failure raises
// base::ErrorSO with its kind (a vanished file is "not found").
EstadoFichero estado_o_fallar(const std::string& ruta);

// Whether the path names nothing at all now (a missing file, or a missing
// folder on its way); a refused access is no proof that it is gone.
bool desaparecido(const std::string& ruta);
// Whether the path names anything that can be asked about, links followed.
bool existe(const std::string& ruta);
// Whether the path is a folder, links followed.
bool es_carpeta(const std::string& ruta);
// Whether the path itself is a symbolic link (of a file or of a folder).
bool es_enlace(const std::string& ruta);

#ifdef _WIN32
// The path made absolute and normal, in the long form every wide call takes
// at any length.
std::wstring ruta_ancha(const std::string& ruta);
// FILETIME (100 ns steps since 1601) and nanoseconds since 1970, both ways.
int64_t ns_de_filetime(uint64_t ft);
uint64_t filetime_de_ns(int64_t ns);
#endif

}  // namespace tresol::motor
