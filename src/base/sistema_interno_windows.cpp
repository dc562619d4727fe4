// Starting the desktop's openers: the Windows form.
#include <windows.h>

#include "base/sistema_interno.h"
#include "base/texto_ruta.h"

namespace tresol::base::interno {

namespace {

// One argument quoted so that the usual splitting gives it back: backslashes
// are literal except before a quote, where they are doubled.
void anadir_argumento(std::wstring& linea, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    linea += arg;
    return;
  }
  linea += L'"';
  std::size_t barras = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    if (c == L'"') {
      linea.append(barras * 2 + 1, L'\\');
    } else {
      linea.append(barras, L'\\');
    }
    barras = 0;
    linea += c;
  }
  linea.append(barras * 2, L'\\');  // before the closing quote
  linea += L'"';
}

}  // namespace

std::wstring linea_de_ordenes(const std::vector<std::string>& argv) {
  std::wstring linea;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) linea += L' ';
    anadir_argumento(linea, ancho(argv[i]));
  }
  return linea;
}

int lanzar(const std::vector<std::string>& argv) {
  if (argv.empty()) return 0;
  std::wstring linea = linea_de_ordenes(argv);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION proceso{};
  // No window of its own, nothing of ours inherited, and its own group so
  // that a Ctrl+C in our console does not reach it. CreateProcessW looks the
  // program up on PATH itself (first token, ".exe" added).
  const DWORD banderas = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, banderas, nullptr, nullptr, &inicio,
                      &proceso))
    return static_cast<int>(GetLastError());
  // Nothing to reap on Windows: closing our handles is all.
  CloseHandle(proceso.hThread);
  CloseHandle(proceso.hProcess);
  return 0;
}

}  // namespace tresol::base::interno
