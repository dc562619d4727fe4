// Reading files that other programs hold open, and long paths.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <algorithm>

#include "base/sistema.h"
#include "base/texto_ruta.h"

namespace tresol::base {

FlujoLectura::FlujoLectura(int descriptor, std::string ruta)
    : descriptor_(descriptor), ruta_(std::move(ruta)) {}

FlujoLectura::FlujoLectura(FlujoLectura&& otro) noexcept
    : descriptor_(otro.descriptor_), ruta_(std::move(otro.ruta_)) {
  otro.descriptor_ = -1;
}

FlujoLectura& FlujoLectura::operator=(FlujoLectura&& otro) noexcept {
  if (this != &otro) {
    cerrar();
    descriptor_ = otro.descriptor_;
    ruta_ = std::move(otro.ruta_);
    otro.descriptor_ = -1;
  }
  return *this;
}

FlujoLectura::~FlujoLectura() { cerrar(); }

std::size_t FlujoLectura::leer(char* destino, std::size_t n) {
  if (descriptor_ < 0) throw error_so(EBADF, ruta_);
  std::size_t hecho = 0;
#ifdef _WIN32
  // Straight from the handle, so that a range another program has locked
  // reads as FicheroBloqueado (33), not as a refused access.
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor_));
  while (hecho < n) {
    const DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(n - hecho, 1u << 30));
    DWORD leidos = 0;
    if (!ReadFile(h, destino + hecho, pedir, &leidos, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      lanzar_error_windows(error, ruta_);
    }
    if (leidos == 0) break;
    hecho += leidos;
  }
  return hecho;
#else
  while (hecho < n) {
    const ssize_t r = ::read(descriptor_, destino + hecho, n - hecho);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw error_so(errno, ruta_);
    }
    if (r == 0) break;
    hecho += static_cast<std::size_t>(r);
  }
  return hecho;
#endif
}

std::string FlujoLectura::leer(std::size_t n) {
  std::string datos(n, '\0');
  datos.resize(leer(datos.data(), n));
  return datos;
}

void FlujoLectura::cerrar() noexcept {
#ifdef _WIN32
  if (descriptor_ >= 0) _close(descriptor_);  // closes the handle too
#else
  if (descriptor_ >= 0) ::close(descriptor_);
#endif
  descriptor_ = -1;
}

std::filesystem::path ruta_larga(const std::filesystem::path& ruta) {
  if constexpr (ES_WINDOWS) {
    std::error_code ec;
    return ruta_de(forma_larga(texto_de(ruta), texto_de(std::filesystem::current_path(ec))));
  }
  return ruta;
}

namespace {

bool es_separador(char c) { return c == '\\' || c == '/'; }

bool tiene_letra(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// An absolute Windows path (separators already backslashes) split into its
// root ("C:\" or "\\server\share\") and the rest.
std::pair<std::string, std::string> dividir_absoluta(const std::string& s) {
  if (s.rfind("\\\\", 0) == 0) {
    std::size_t fin = s.find('\\', 2);  // end of the server
    if (fin != std::string::npos) fin = s.find('\\', fin + 1);  // end of the share
    if (fin == std::string::npos) return {s + "\\", ""};
    return {s.substr(0, fin + 1), s.substr(fin + 1)};
  }
  if (tiene_letra(s)) return {s.substr(0, 2) + "\\", s.size() > 2 ? s.substr(3) : ""};
  return {"\\", s};
}

}  // namespace

std::string forma_larga(const std::string& ruta, const std::string& actual) {
  if (ruta.rfind("\\\\?\\", 0) == 0) return ruta;
  if (ruta.rfind("\\\\", 0) == 0) return "\\\\?\\UNC\\" + ruta.substr(2);
  std::string s = ruta;
  for (char& c : s)
    if (c == '/') c = '\\';
  // //server/share is a UNC path as well once its slashes are backslashes.
  if (s.rfind("\\\\", 0) == 0) return "\\\\?\\UNC\\" + s.substr(2);

  std::string base = actual;
  for (char& c : base)
    if (c == '/') c = '\\';
  std::string raiz, resto;
  if (tiene_letra(s) && s.size() >= 3 && s[2] == '\\') {
    raiz = s.substr(0, 3);
    resto = s.substr(3);
  } else if (tiene_letra(s)) {
    // C:x is relative to the current folder of that drive, which is only
    // known for the drive of the current folder.
    if (tiene_letra(base) && std::toupper(static_cast<unsigned char>(base[0])) ==
                                 std::toupper(static_cast<unsigned char>(s[0]))) {
      std::tie(raiz, resto) = dividir_absoluta(base);
      resto += "\\" + s.substr(2);
    } else {
      raiz = s.substr(0, 2) + "\\";
      resto = s.substr(2);
    }
  } else if (!s.empty() && s[0] == '\\') {
    raiz = dividir_absoluta(base).first;
    resto = s.substr(1);
  } else {
    std::tie(raiz, resto) = dividir_absoluta(base);
    resto += "\\" + s;
  }

  std::vector<std::string> partes;
  std::size_t i = 0;
  while (i <= resto.size()) {
    std::size_t j = resto.find('\\', i);
    if (j == std::string::npos) j = resto.size();
    const std::string parte = resto.substr(i, j - i);
    if (parte == "..") {
      if (!partes.empty()) partes.pop_back();
    } else if (!parte.empty() && parte != ".") {
      partes.push_back(parte);
    }
    i = j + 1;
  }
  std::string resultado = "\\\\?\\" + raiz;
  for (std::size_t k = 0; k < partes.size(); ++k) {
    if (k > 0) resultado += '\\';
    resultado += partes[k];
  }
  if (!partes.empty() && !s.empty() && es_separador(ruta.back())) resultado += '\\';
  return resultado;
}

}  // namespace tresol::base
