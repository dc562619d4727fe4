#pragma once
// A destination: where a job's copies go. Every kind (a local or network
// folder, FTP/FTPS, Azure Blob Storage, Google Drive) offers the one interface
// `Destino`; `crear` turns a stored destination into such an object.
//
// Invariants every kind keeps:
// - An object is used by one thread only; making it opens no connection and
//   touches no file, so a refusal at construction concerns the configuration.
// - Paths inside a destination (`rel`) are relative to its root, parts
//   separated by "/" on every platform. Empty parts (a doubled or leading "/")
//   are skipped; an empty path and a "." or ".." part or a NUL are refused with
//   an `ErrorDestino` before the kind sees them, so no path leaves the root.
// - `subir` replaces an existing object and creates the folders it needs;
//   `descargar` of a missing object fails; `borrar` of a missing one succeeds.
// - Secrets are plain text only inside the object that `crear` made; the
//   caller's record keeps them protected.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/fichas.h"
#include "base/json.h"

namespace tresol::destinos {

// A destination failure whose text is one Spanish sentence for the user,
// shown unchanged by the server and the engine. `inalcanzable` marks a
// failure of the destination as a whole (not reached, login or key refused,
// its container missing, no answer in time), which every object would meet
// alike; a refusal of one object leaves it false.
class ErrorDestino : public std::runtime_error {
 public:
  explicit ErrorDestino(const std::string& mensaje, bool inalcanzable = false)
      : std::runtime_error(mensaje), inalcanzable_(inalcanzable) {}
  bool inalcanzable() const { return inalcanzable_; }

 private:
  bool inalcanzable_;
};

// A relative path that the destination cannot hold: "La ruta \"{rel}\" no es
// válida en el destino.". Trying again cannot help.
class RutaNoValida : public ErrorDestino {
 public:
  explicit RutaNoValida(const std::string& rel);
};

// Whether a failure raised by a destination's operation concerns the
// destination rather than the object: an ErrorDestino so marked, or a network
// failure (no connection, TLS, time-out, a connection lost).
bool inalcanzable(const std::exception& fallo);

// The unit of the web-service kinds' transfers (largest single upload, block
// and chunk size, download buffer).
inline constexpr std::size_t TROZO = 8388608;

struct TipoDestino {
  std::string_view tipo;
  std::string_view etiqueta;
};

// The five kinds, in the order the interface shows them, with their labels.
inline constexpr std::array<TipoDestino, 5> TIPOS{{
    {"local", "Disco local o USB"},
    {"red", "Carpeta de red (NAS)"},
    {"ftp", "Servidor FTP / FTPS"},
    {"azure", "Azure Blob Storage"},
    {"gdrive", "Google Drive"},
}};

// The configuration keys that hold secrets (protected text at rest).
inline constexpr std::array<std::string_view, 4> CAMPOS_SECRETOS{
    "clave", "cadena", "client_secret", "refresh_token"};

// The label of a kind, or empty text for an unknown one.
std::string_view etiqueta_tipo(std::string_view tipo);
bool es_secreto(std::string_view campo);

// The interface of every kind. The public file operations check `rel` and
// hand it on, unchanged, to the kind's protected operation.
class Destino {
 public:
  Destino() = default;
  virtual ~Destino() = default;
  Destino(const Destino&) = delete;
  Destino& operator=(const Destino&) = delete;

  // Tests the destination the way a copy uses it; returns a short text for
  // the user (free space where the kind can tell). Any failure raises.
  virtual std::string probar() = 0;
  // Stores the bytes of `local` as `rel`. `mtime` (epoch seconds) is kept by
  // the kinds that can store a time and ignored by the others.
  void subir(const std::filesystem::path& local, const std::string& rel,
             std::optional<double> mtime = std::nullopt);
  // Writes the object `rel` to `local`, replacing a file there.
  void descargar(const std::string& rel, const std::filesystem::path& local);
  // Removes the object `rel`; a missing object is no failure.
  void borrar(const std::string& rel);
  // Makes durable every object whose `subir` returned before this call, made
  // through any object of the same destination: once it returns, a power
  // loss or an unplugged disk keeps them. A kind whose server acknowledged
  // each upload has nothing to do. Any failure raises.
  virtual void asegurar() {}
  // Releases what the object holds open; may be called any number of times.
  virtual void cerrar() = 0;
  // Whether the destination is there now. Only the folder kinds can tell; the
  // others answer true, and callers ask it of folder kinds only.
  virtual bool disponible() { return true; }
  // Refuses with RutaNoValida a path this kind cannot hold, before anything
  // is sent: comprobar_ruta's rules and the kind's own.
  virtual void comprobar(const std::string& rel) const;
  // Whether names that differ only in letter case are one object in the
  // folder `rel_carpeta` ("" is the root). Only a folder can fold case.
  virtual bool ignora_mayusculas(const std::string& rel_carpeta) {
    (void)rel_carpeta;
    return false;
  }

 protected:
  // `rel` has passed comprobar_ruta.
  virtual void _subir(const std::filesystem::path& local, const std::string& rel,
                      std::optional<double> mtime) = 0;
  virtual void _descargar(const std::string& rel, const std::filesystem::path& local) = 0;
  virtual void _borrar(const std::string& rel) = 0;
};

// Refuses, with RutaNoValida, a relative path that names nothing (empty or
// only "/"), has a "." or ".." part, or holds a NUL.
void comprobar_ruta(const std::string& rel);
// The non-empty parts of `rel`, in order (it is checked first).
std::vector<std::string> partes_ruta(const std::string& rel);

// Builds one kind's object from the configuration (secrets revealed) and the
// record's id. Every class takes both; only Google Drive uses the id.
using Fabricante =
    std::function<std::unique_ptr<Destino>(const Json& config, std::optional<int64_t> id)>;

// Sets the maker of one of the five kinds, replacing the built-in one (tests
// use it to see what a class receives). An empty maker restores the built-in.
void registrar(std::string_view tipo, Fabricante fabricante);

// A working object for a destination record: `config` is copied (absent or
// null counts as empty), its non-empty secret fields are revealed in the copy
// only, and the kind's class is built with the copy and `id`. Unknown kinds
// fail with "Tipo de destino desconocido: {tipo}"; a constructor's refusal
// reaches the caller unchanged.
std::unique_ptr<Destino> crear(std::string_view tipo, const Json& config,
                               std::optional<int64_t> id = std::nullopt);
// The same for a destination record (stored, or built from the server's
// form); an id of 0 means a destination not saved yet.
std::unique_ptr<Destino> crear(const base::FichaDestino& destino);

// One line telling where a destination's copies go, from its stored values
// (no secret is read). Empty text for an unknown kind.
std::string descripcion(std::string_view tipo, const Json& config);
std::string descripcion(const base::FichaDestino& destino);

}  // namespace tresol::destinos
