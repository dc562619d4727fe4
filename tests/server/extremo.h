#pragma once
// Helpers of the end-to-end tests: following a run through the API, reading
// what a destination holds without the program's own destination code (a
// folder on disk, the Azure emulator over plain HTTP) and the xz tool,
// sources made of text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "programa.h"

namespace tresol::pruebas {

// Waits until job `trabajo` has a finished run newer than run `despues_de`
// (0: any), through GET /api/ejecuciones; null on time-out. With `progreso`,
// every live progress record of that job seen meanwhile through
// GET /api/progreso is added to it, in the order seen.
Json esperar_ejecucion(int puerto, int64_t trabajo, int64_t despues_de,
                       std::chrono::seconds limite = std::chrono::seconds(90),
                       std::vector<Json>* progreso = nullptr);

// Waits until the restore `clave` leaves its working phases (GET
// /api/recuperacion); the last record read.
Json esperar_recuperacion(int puerto, const std::string& clave,
                          std::chrono::seconds limite = std::chrono::seconds(60));

// The objects under one job folder of a destination: their names relative
// to that folder ("/" separators, sorted) and their stored bytes.
class Lector {
 public:
  virtual ~Lector() = default;
  virtual std::vector<std::string> nombres() const = 0;
  virtual std::string bytes(const std::string& nombre) const = 0;
};

// A folder on disk: a folder destination's job folder, or the job folder
// inside an FTP server's own root.
class LectorCarpeta : public Lector {
 public:
  explicit LectorCarpeta(std::filesystem::path carpeta) : carpeta_(std::move(carpeta)) {}
  std::vector<std::string> nombres() const override;
  std::string bytes(const std::string& nombre) const override;

 private:
  std::filesystem::path carpeta_;
};

// The blobs of a container of the Azure emulator (127.0.0.1:puerto, the
// development account in the path) whose names begin with `prefijo`, listed
// and read with plain GETs signed by `firma` (a container signature's query,
// with read and list rights).
class LectorAzure : public Lector {
 public:
  LectorAzure(int puerto, std::string contenedor, std::string prefijo, std::string firma);
  std::vector<std::string> nombres() const override;
  std::string bytes(const std::string& nombre) const override;

 private:
  int puerto_;
  std::string contenedor_, prefijo_, firma_;
};

// The bytes an object stands for: read back through `xz -dc` when its name
// ends in ".xz".
std::string contenido_objeto(const Lector& l, const std::string& nombre);
std::string contenido_objeto(const std::filesystem::path& objeto);

// The job index of a job folder, read with the xz tool.
Json leer_indice(const Lector& l);
Json leer_indice(const std::filesystem::path& carpeta_trabajo);

// Writes `cuantos` text files of `tam` bytes under `carpeta` (names unique
// across sub-folders); returns name -> content.
std::map<std::string, std::string> fuentes_de_texto(const std::filesystem::path& carpeta, int cuantos,
                                                    size_t tam, uint32_t semilla);

// Every object not named ".tresol-tmp" and not the index must be a whole
// copy of a source of the same name (`fuentes`: file name -> bytes); returns
// how many objects there are, and adds a failure per broken one.
int objetos_completos(const Lector& l, const std::map<std::string, std::string>& fuentes);
int objetos_completos(const std::filesystem::path& carpeta_trabajo,
                      const std::map<std::string, std::string>& fuentes);

// The index lists exactly `fuentes` (by name) and each entry's object holds
// the source's bytes, with its size.
void indice_completo(const Lector& l, const std::map<std::string, std::string>& fuentes);
void indice_completo(const std::filesystem::path& carpeta_trabajo,
                     const std::map<std::string, std::string>& fuentes);

// One kind of destination with its peer, made for one job folder: the form
// that makes it (`destinos/guardar`), a reader of that job folder that does
// not go through the program, and the program to start with what it needs
// to trust the peer.
struct Banco {
  Json formulario;
  std::unique_ptr<Lector> lector;
  std::string programa = TRESOL_PROGRAMA;
  CambiosEntorno entorno;
  std::string secreto;  // a secret of the form, never shown back
};

struct ClaseDestino {
  const char* nombre;  // letters, digits and "_": shown in the test names
  // A new destination (its own folder, remote folder or container); nullptr
  // with `falta` naming the missing peer.
  std::unique_ptr<Banco> (*preparar)(const std::filesystem::path& carpeta, const std::string& carpeta_trabajo,
                                     std::string& falta);
};

// The kinds the end-to-end roads run on: a folder, two FTPS servers
// (pyftpdlib with a login, vsftpd anonymous), the Azure emulator with the
// account's key and with a container signature.
const std::vector<ClaseDestino>& clases_de_destino();
std::string nombre_clase(const ::testing::TestParamInfo<ClaseDestino>& i);

}  // namespace tresol::pruebas
