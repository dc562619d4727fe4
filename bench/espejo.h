#pragma once
// What the mirror-copy benchmarks share: a tree of small generated files, a
// job on a folder destination run by the engine in this process (the data
// folder inside the scratch folder), and rsync as the reference. The
// scratch folder is on the file system of TMPDIR, which scripts/bench.sh
// also points at a journaled ext4 image.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tresol::bench {

// `cuantos` files of 1 to 16 KiB in 200 sub-folders (of `minimo` to
// `maximo` bytes when given).
void generar_arbol(const std::filesystem::path& carpeta, int64_t cuantos, uint32_t semilla,
                   int64_t minimo = 1024, int64_t maximo = 16 * 1024);

// Points this process's data folder into `carpeta` and stores a job that
// mirrors `origen` to the folder `destino` (without compression unless
// `compresion` is "max"); its id.
int64_t preparar_trabajo(const std::filesystem::path& carpeta, const std::filesystem::path& origen,
                         const std::filesystem::path& destino, const std::string& compresion = "ninguna");

// Runs the job once through the engine; seconds taken (negative when the
// run did not end "ok").
double correr_trabajo(int64_t tid);

// `rsync -a origen/ destino/`; seconds taken (negative on failure).
double correr_rsync(const std::filesystem::path& origen, const std::filesystem::path& destino);

}  // namespace tresol::bench
