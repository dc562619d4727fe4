#pragma once
// The local end of one transfer of a network destination. Its failures are
// base::ErrorSO with their kind (a missing file, a refused access), and it is
// closed on every way out.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tresol::destinos {

class FicheroLocal {
 public:
  FicheroLocal() = default;
  ~FicheroLocal();
  FicheroLocal(const FicheroLocal&) = delete;
  FicheroLocal& operator=(const FicheroLocal&) = delete;

  // A file to send; a folder fails here, before anything is sent.
  void abrir_lectura(const std::filesystem::path& ruta);
  // A file to receive, created or truncated.
  void abrir_escritura(const std::filesystem::path& ruta);
  bool abierto() const;
  // The size of a regular file open for reading; -1 for anything else.
  int64_t tamano() const { return tamano_; }

  // What one read gives (at most n bytes); 0 at the end.
  std::size_t leer_algo(char* destino, std::size_t n);
  // Up to n bytes, fewer only at the end of the file.
  std::size_t leer(std::string& destino, std::size_t n);
  void escribir(std::string_view datos);
  // Closes, reporting a failure of the last writes.
  void cerrar();

 private:
  void abrir(const std::filesystem::path& ruta, bool escritura);

#ifdef _WIN32
  void* manejador_ = nullptr;  // a HANDLE; null when closed
#else
  int fd_ = -1;
#endif
  int64_t tamano_ = -1;
  std::string ruta_;
};

}  // namespace tresol::destinos
