#pragma once
// The few file and thread calls of the updater that differ between systems.
// Each failure is an ErrorActualizacion "No se ha podido <que> <ruta>: <causa>.".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "servicios/actualizar.h"

namespace tresol::servicios::actualizar::plataforma {

// A file of this user's, created or emptied, written through and flushed to
// disk; never through a link.
class FicheroNuevo {
 public:
  FicheroNuevo(const std::filesystem::path& ruta, std::string que);
  ~FicheroNuevo();
  FicheroNuevo(const FicheroNuevo&) = delete;
  FicheroNuevo& operator=(const FicheroNuevo&) = delete;
  void escribir(std::string_view datos);
  // Flushed to disk and closed.
  void terminar();

 private:
  std::filesystem::path ruta_;
  std::string que_;
  std::intptr_t asa_;  // the descriptor or handle
};

// desde takes the name hasta, replacing a file there in one step.
void renombrar(const std::filesystem::path& desde, const std::filesystem::path& hasta, const std::string& que);
// Removes a file; a missing one is fine, a failure is ignored.
void borrar(const std::filesystem::path& ruta) noexcept;
// Made runnable by its owner only (nothing to do where any file runs).
void preparar_ejecutable(const std::filesystem::path& ruta);
// The system's temporary folder for this user.
std::filesystem::path temporal_del_sistema();
// The calling thread's name, shown by debuggers.
void nombrar_hilo(const char* nombre) noexcept;

}  // namespace tresol::servicios::actualizar::plataforma
