#pragma once
// The Windows program behind puente_a: runs `programa` (a Unix path) with argv[1..].
#include <string>
#include <vector>

namespace tresol::pruebas {

int ejecutar_puente(const std::string& programa, const std::vector<std::string>& argv);

}  // namespace tresol::pruebas
