#pragma once
// The file operations of the folder destination, one implementation per
// platform. Every failure is base::ErrorSO with its kind and the path it names.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tresol::destinos::ficheros {

// Creates the folder with its missing parents; a folder that exists by then
// (another object may be creating it) is no error.
void crear_carpetas(const std::filesystem::path& carpeta);

// Writes "ok" into a new file at `prueba` (replacing one left there), closes
// it and removes it again.
void probar_escritura(const std::filesystem::path& prueba);

// Copies the contents of `local` into a new `temporal` (`local` is opened
// first), sets its access and modification times to `mtime` when given and not
// zero and renames it over `destino` in one step. Here the bytes are not yet
// flushed (see asegurar); on Windows they are flushed before the rename.
void subir(const std::filesystem::path& local, const std::filesystem::path& temporal,
           const std::filesystem::path& destino, std::optional<double> mtime);

// A handle on the file system that holds `raiz` (-1 where none is needed:
// on Windows). A write error of that file system is reported by asegurar
// only through handles that were open when it happened, so one is opened
// before the first upload it is to answer for.
intptr_t abrir_sistema(const std::filesystem::path& raiz);
void cerrar_sistema(intptr_t h) noexcept;

// Puts on disk everything written so far on the file system of `h`, the
// renames included, and reports a write error that it met since `h` was
// opened. Nothing to do on Windows.
void asegurar(intptr_t h, const std::filesystem::path& raiz);

// Which volume holds `carpeta` (the device here, the volume's serial number
// on Windows); nothing when it cannot be told (it is not there).
std::optional<uint64_t> volumen(const std::filesystem::path& carpeta);

// Copies the contents of `objeto` into `local`, created or truncated once the
// object has been opened.
void descargar(const std::filesystem::path& objeto, const std::filesystem::path& local);

// Removes a file; a missing file, or a missing folder on its way, is no error.
void borrar(const std::filesystem::path& objeto);

// Whether the folder takes names that differ only in letter case for one:
// always on Windows; elsewhere found out by writing a probe name and looking
// for it in the other case. A folder that is not there holds nothing: false.
// When it cannot be found out, true (nothing is deleted by another's name).
bool pliega_mayusculas(const std::filesystem::path& carpeta);

}  // namespace tresol::destinos::ficheros
