#pragma once
// The folder destination (kinds "local" and "red"): a backup kept in a folder
// of a local, removable or mounted network disk.
//
// An upload is written to "<object>.tresol-tmp" beside the object and renamed
// over the object in one step, so a reader sees the old version or the whole
// new one, never a part. It is not flushed one by one: `asegurar` makes every
// object stored so far durable at once (one flush of the destination's file
// system), and callers record an object as stored only after that. After a failure the target is
// untouched and the temporary file may remain until the next upload of the
// same object. Only contents are copied (no attributes or access rights).
// Errors of the file system reach the caller as base::ErrorSO, keeping their
// kind (a missing file, a refused access). Folders are created as needed,
// tolerating another object creating them at the same time, and never removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "destinos/destino.h"

namespace tresol::destinos {

class Local : public Destino {
 public:
  // Refuses a missing or blank `ruta` ("Falta la carpeta de destino.") and a
  // network path written as //server/share or \\server\share, which is used
  // here through the folder where it is mounted.
  Local(const Json& config, std::optional<int64_t> id = std::nullopt);
  ~Local() override;

  // Creates the root when its drive is connected, writes and removes the
  // probe file `.tresol-prueba`, and reports the volume's free space.
  std::string probar() override;
  // The root exists, or at least its drive is connected. Never fails.
  bool disponible() override;
  // One flush of the file system that holds the root (on Windows each object
  // was flushed before its rename, so nothing is left to do).
  void asegurar() override;
  void cerrar() override {}
  // On Windows also refuses a part that holds ":" (a drive letter, a data
  // stream) or another character Windows forbids in names, a "." or ".."
  // between backslashes, or that the path library takes for a root: such a
  // part would take the object out of the root, or elsewhere than its name
  // says.
  void comprobar(const std::string& rel) const override;
  // Probes the folder (see ficheros::pliega_mayusculas).
  bool ignora_mayusculas(const std::string& rel_carpeta) override;

  const std::string& raiz() const { return raiz_; }
  // The volume that holds the root now (nothing when the root is not there):
  // a run that sees it change knows its disk was unplugged and another file
  // system, perhaps the system disk, took the place of the root.
  std::optional<uint64_t> volumen_raiz() const;

 protected:
  void _subir(const std::filesystem::path& local, const std::string& rel,
              std::optional<double> mtime) override;
  void _descargar(const std::string& rel, const std::filesystem::path& local) override;
  void _borrar(const std::string& rel) override;

 private:
  std::filesystem::path _ruta(const std::string& rel) const;
  // The handle asegurar flushes through, opened before this object's first
  // upload (or flush) so that it hears of every later write error.
  intptr_t sistema();

  std::string raiz_;
  intptr_t sistema_ = -1;
  // The folder of the last upload, which exists: the files of one folder
  // come in a row, and each would otherwise ask for it again.
  std::filesystem::path ultima_carpeta_;
};

// "Se puede escribir. Libre: {libre} GB de {total} GB.", in GiB with one
// decimal (correctly rounded, ties to even), whatever the locale.
std::string texto_espacio(uint64_t total, uint64_t libre);

// Whether a part of a relative path can name files and folders on Windows,
// where "\" separates folders too: between the backslashes, names with no
// control character and none of < > : " | ? *, and no "." or ".."; no
// leading backslash (the root of the drive).
bool parte_valida_en_windows(std::string_view parte);

// The drive part of a Windows path: "E:" for a drive-letter path, the server
// and share of a UNC path ("\\NAS\copias"), empty otherwise.
std::string parte_unidad(std::string_view ruta);

}  // namespace tresol::destinos
