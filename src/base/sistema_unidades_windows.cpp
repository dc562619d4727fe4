// Drives and free space from the kernel's drive and volume calls.
#include <windows.h>

#include <cstdio>
#include <memory>

#include "base/sistema.h"
#include "base/sistema_interno.h"
#include "base/texto_ruta.h"

namespace tresol::base {

namespace {

namespace fs = std::filesystem;

// A network drive whose server is gone can hold the volume calls for long.
constexpr std::chrono::milliseconds LIMITE_RED{3000};

constexpr std::size_t LARGO_ETIQUETA = 261;

std::string palabra_tipo(unsigned codigo) {
  return codigo < TIPOS_UNIDAD.size() ? TIPOS_UNIDAD[codigo] : "desconocida";
}

bool se_lista(const std::string& tipo) {
  return tipo == "extraible" || tipo == "local" || tipo == "red" || tipo == "ram";
}

std::string hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(v));
  return b;
}

bool empieza_como_red(const std::wstring& w) {
  return w.size() >= 2 && ((w[0] == L'\\' && w[1] == L'\\') || (w[0] == L'/' && w[1] == L'/'));
}

// No "insert a disk" box for a card reader without a card: the call just fails.
class SinDialogos {
 public:
  SinDialogos() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previo_); }
  ~SinDialogos() { SetThreadErrorMode(previo_, nullptr); }
  SinDialogos(const SinDialogos&) = delete;
  SinDialogos& operator=(const SinDialogos&) = delete;

 private:
  DWORD previo_ = 0;
};

unsigned tipo_real(const std::wstring& raiz) { return GetDriveTypeW(raiz.c_str()); }

bool volumen_real(const std::wstring& raiz, std::wstring& etiqueta, uint32_t& serie) {
  SinDialogos sin;
  wchar_t buffer[LARGO_ETIQUETA] = {};
  DWORD numero = 0;
  if (!GetVolumeInformationW(raiz.c_str(), buffer, LARGO_ETIQUETA, &numero, nullptr, nullptr, nullptr,
                             0))
    return false;
  etiqueta = buffer;
  serie = numero;
  return true;
}

bool espacio_real(const std::wstring& ruta, uint64_t& total, uint64_t& libre) {
  SinDialogos sin;
  ULARGE_INTEGER t{}, l{};
  if (!GetDiskFreeSpaceExW(ruta.c_str(), nullptr, &t, &l)) return false;
  total = t.QuadPart;
  libre = l.QuadPart;
  return true;
}

std::optional<std::wstring> unidad_sistema_real() {
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(L"SystemDrive", nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring v(n, L'\0');
  const DWORD escritos = GetEnvironmentVariableW(L"SystemDrive", v.data(), n);
  v.resize(escritos < n ? escritos : 0);
  return v;
}

struct Volumen {
  bool leido = false;
  std::wstring etiqueta;
  uint32_t serie = 0;
  bool con_espacio = false;
  uint64_t total = 0;
  uint64_t libre = 0;
};

Volumen leer_volumen(const LlamadasUnidades& ll, const std::wstring& raiz, bool con_espacio) {
  Volumen v;
  v.leido = ll.volumen(raiz, v.etiqueta, v.serie);
  if (v.leido && con_espacio) v.con_espacio = ll.espacio(raiz, v.total, v.libre);
  return v;
}

// A network drive's volume is read on a thread of its own, waited for at most
// LIMITE_RED: a drive that does not answer in time counts as unreadable.
Volumen volumen_de(const LlamadasUnidades& ll, const std::wstring& raiz, bool red, bool con_espacio) {
  if (!red) return leer_volumen(ll, raiz, con_espacio);
  auto resultado = std::make_shared<Volumen>();
  if (!interno::con_limite("volumen:" + estrecho(raiz), LIMITE_RED,
                           [ll, raiz, con_espacio, resultado] {
                             *resultado = leer_volumen(ll, raiz, con_espacio);
                           }))
    return {};
  return *resultado;
}

struct RaizDeRuta {
  bool red = false;     // a \\ or // path, or one whose absolute form is
  std::wstring raiz;    // X:\ ; empty when the path has no drive letter
};

// The root of the drive that holds ruta, relative paths taken against the
// current folder (with the drive of its own when it names one: D:x).
RaizDeRuta raiz_de(const fs::path& ruta) {
  const std::wstring& w = ruta.native();
  if (empieza_como_red(w)) return {true, {}};
  const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring completa(n, L'\0');
  const DWORD escritos = GetFullPathNameW(w.c_str(), n, completa.data(), nullptr);
  if (escritos == 0 || escritos >= n) return {};
  completa.resize(escritos);
  if (empieza_como_red(completa)) return {true, {}};
  if (completa.size() < 2 || completa[1] != L':') return {};
  const wchar_t letra = completa[0];
  if (!((letra >= L'A' && letra <= L'Z') || (letra >= L'a' && letra <= L'z'))) return {};
  const wchar_t mayuscula = letra >= L'a' ? static_cast<wchar_t>(letra - L'a' + L'A') : letra;
  return {false, std::wstring{mayuscula, L':', L'\\'}};
}

}  // namespace

LlamadasUnidades llamadas_unidades() {
  return {[] { return static_cast<uint32_t>(GetLogicalDrives()); }, tipo_real, volumen_real,
          espacio_real, unidad_sistema_real};
}

std::vector<FichaUnidad> unidades_con(const LlamadasUnidades& ll) {
  std::vector<FichaUnidad> lista;
  const uint32_t mascara = ll.mascara();
  std::string sistema = "C:";
  if (const auto v = ll.unidad_sistema()) sistema = estrecho(*v);
  for (auto& c : sistema)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  for (int i = 0; i < 26; ++i) {
    if (!(mascara & (uint32_t{1} << i))) continue;
    const char letra = static_cast<char>('A' + i);
    const std::wstring raiz{static_cast<wchar_t>(L'A' + i), L':', L'\\'};
    const std::string tipo = palabra_tipo(ll.tipo(raiz));
    // Optical drives, letters without a root and drives of no known kind.
    if (!se_lista(tipo)) continue;
    const Volumen v = volumen_de(ll, raiz, tipo == "red", true);
    // A card reader without a card, a share that cannot be reached.
    if (!v.leido) continue;
    FichaUnidad u;
    u.letra = std::string(1, letra);
    u.ruta = u.letra + ":\\";
    u.tipo = tipo;
    u.etiqueta = interno::cortar_caracteres(estrecho(v.etiqueta), 260);
    u.serie = hex8(v.serie);
    if (v.con_espacio) {
      u.total = v.total;
      u.libre = v.libre;
    }
    u.sistema = !sistema.empty() && sistema[0] == letra;
    lista.push_back(std::move(u));
  }
  return lista;
}

std::vector<FichaUnidad> unidades() { return unidades_con(llamadas_unidades()); }

std::string tipo_unidad(const fs::path& ruta) {
  if (ruta.empty()) return "desconocida";
  const RaizDeRuta r = raiz_de(ruta);
  if (r.red) return "red";
  if (r.raiz.empty()) return "desconocida";
  return palabra_tipo(tipo_real(r.raiz));
}

UnidadDeRuta unidad_de(const fs::path& ruta) {
  if (ruta.empty()) return {"", false, "desconocida"};
  const RaizDeRuta r = raiz_de(ruta);
  if (r.red) return {"", false, "red"};
  if (r.raiz.empty()) return {"", false, "desconocida"};
  const std::string tipo = palabra_tipo(tipo_real(r.raiz));
  const std::string letra(1, static_cast<char>(r.raiz[0]));
  // Connected as unidades() would list it: a kind it lists and a volume it can read.
  bool conectada = false;
  if (se_lista(tipo))
    conectada = volumen_de(llamadas_unidades(), r.raiz, tipo == "red", false).leido;
  return {letra, conectada, tipo};
}

Espacio espacio(const fs::path& ruta) {
  // Any folder of the volume does, as given.
  const std::wstring w = ruta.native();
  auto resultado = std::make_shared<Espacio>();
  auto leer = [w, resultado] {
    uint64_t total = 0, libre = 0;
    if (espacio_real(w, total, libre)) *resultado = {total, libre};
  };
  if (!es_ruta_de_red(ruta)) {
    leer();
  } else if (!interno::con_limite("espacio:" + estrecho(w), LIMITE_RED, leer)) {
    return {};
  }
  return *resultado;
}

}  // namespace tresol::base
