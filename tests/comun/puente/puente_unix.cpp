// A Windows program that runs the Unix program named in the .destino file beside it
// (see puente_a): the way Windows code under test reaches Unix tools under Wine.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/texto_ruta.h"
#include "comun/puente/puente.h"

int main() {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> argv;
  for (int i = 0; i < n; ++i) argv.push_back(tresol::base::estrecho(w[i]));
  LocalFree(w);
  std::wstring yo(32768, L'\0');
  yo.resize(GetModuleFileNameW(nullptr, yo.data(), static_cast<DWORD>(yo.size())));
  std::filesystem::path destino(yo);
  destino.replace_extension(".destino");
  std::ifstream f(destino, std::ios::binary);
  std::string programa;
  if (!std::getline(f, programa) || programa.empty() || argv.empty()) return 127;
  try {
    return tresol::pruebas::ejecutar_puente(programa, argv);
  } catch (const std::exception& e) {
    const std::string texto = std::string("puente: ") + e.what() + "\n";
    DWORD escritos = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), texto.data(), static_cast<DWORD>(texto.size()), &escritos, nullptr);
    return 127;
  }
}
