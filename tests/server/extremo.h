#pragma once
// Helpers of the end-to-end tests: following a run through the API, reading
// what a folder destination holds with the xz tool, sources made of text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"

namespace tresol::pruebas {

// Waits until job `trabajo` has a finished run newer than run `despues_de`
// (0: any), through GET /api/ejecuciones; null on time-out.
Json esperar_ejecucion(int puerto, int64_t trabajo, int64_t despues_de,
                       std::chrono::seconds limite = std::chrono::seconds(90));

// The bytes an object stands for: read back through `xz -dc` when its name
// ends in ".xz".
std::string contenido_objeto(const std::filesystem::path& objeto);

// The job index beside a job's objects, read with the xz tool.
Json leer_indice(const std::filesystem::path& carpeta_trabajo);

// Writes `cuantos` text files of `tam` bytes under `carpeta` (names unique
// across sub-folders); returns name -> content.
std::map<std::string, std::string> fuentes_de_texto(const std::filesystem::path& carpeta, int cuantos,
                                                    size_t tam, uint32_t semilla);

// Every object under `carpeta_trabajo` not named ".tresol-tmp" and not the
// index must be a whole copy of a source of the same name; returns how many
// objects there are, and adds a failure per broken one.
int objetos_completos(const std::filesystem::path& carpeta_trabajo,
                      const std::map<std::string, std::string>& fuentes);

// The index lists exactly `fuentes` (by name) and each entry's object holds
// the source's bytes, with its size.
void indice_completo(const std::filesystem::path& carpeta_trabajo,
                     const std::map<std::string, std::string>& fuentes);

}  // namespace tresol::pruebas
