#pragma once
// The life of one run (Motor::ejecutar): the run row is inserted before
// anything can fail; the progress record is published as the engine's
// current run; a folder destination is checked for presence and writing; the
// body's result or failure becomes the state and message; the first
// MAX_INCIDENCIAS incidents are stored, each detail cut to MAX_DETALLE
// characters; a real-time pass that ends "ok" without copying leaves no row
// and no incidents; any other run is announced; files in use (unless the run
// was cancelled) go to the delayed retry, even when the notice failed.
#include <cstddef>
#include <string>
#include <vector>

#include "motor/tipos.h"

namespace tresol::motor {

inline constexpr size_t MAX_INCIDENCIAS = 2000;
inline constexpr size_t MAX_DETALLE = 500;

// The first `maximo` characters (not bytes) of a UTF-8 text.
std::string cortar_caracteres(const std::string& texto, size_t maximo);

// The paths of the incidents "bloqueado" and "cambiando", in their order.
std::vector<std::string> rutas_en_uso(const std::vector<Incidencia>& incidencias);

}  // namespace tresol::motor
