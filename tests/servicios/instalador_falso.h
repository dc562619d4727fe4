#pragma once
// The stand-in for the product installer: it records how it was started in
// <its own path>.registro.json, written in one step ("argumentos" and "pid"
// everywhere; on POSIX also its session, group, streams and descriptors; on
// Windows whether it is in a job and whether it outlived its launcher's job).
#include <filesystem>

#include "comun/comun.h"

namespace tresol::servicios::actualizar::pruebas_instalador {

#ifdef _WIN32
// This test program, which acts as the installer when its file name starts
// with "Tresol_Setup".
std::filesystem::path instalador_falso();
#else
inline std::filesystem::path instalador_falso() { return pruebas::carpeta_stubs() / "instalador_falso"; }
#endif

// The folder carpeta_temporal_privada gives for `base`.
std::filesystem::path carpeta_privada(const std::filesystem::path& base);

}  // namespace tresol::servicios::actualizar::pruebas_instalador
