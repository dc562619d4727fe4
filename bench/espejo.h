#pragma once
// What the mirror-copy benchmarks share: a tree of small generated files, a
// job on a folder destination run by the engine in this process (the data
// folder inside the scratch folder), and rsync as the reference.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tresol::bench {

// `cuantos` files of 1 to 16 KiB in 200 sub-folders.
void generar_arbol(const std::filesystem::path& carpeta, int64_t cuantos, uint32_t semilla);

// Points this process's data folder into `carpeta` and stores a job that
// mirrors `origen` to the folder `destino`, without compression; its id.
int64_t preparar_trabajo(const std::filesystem::path& carpeta, const std::filesystem::path& origen,
                         const std::filesystem::path& destino);

// Runs the job once through the engine; seconds taken (negative when the
// run did not end "ok").
double correr_trabajo(int64_t tid);

// `rsync -a origen/ destino/`; seconds taken (negative on failure).
double correr_rsync(const std::filesystem::path& origen, const std::filesystem::path& destino);

}  // namespace tresol::bench
