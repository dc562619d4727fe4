/*
 * Turns the records of a run into JSON and back, guards the state a run shares between threads,
 * and words failures and whole-number settings for the rest of the engine. A stored row enters
 * through desde_fila and leaves through a_json, and both record kinds delegate their counters to
 * escribir_en. Workers change the run's counters, publicar_contadores copies them into the
 * progress record, and copia_progreso hands readers a snapshot. The error helpers build on
 * tipo_de_error, and the integer readers reject bad input through no_es_entero.
 */
#include "motor/tipos.h"

#include <cxxabi.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <typeinfo>

namespace tresol::motor {

// Set lookup is exact, so each entry needs its leading dot: "zip" would not match ".zip".
const std::set<std::string> EXT_COMPRIMIDAS = {
    ".7z",   ".aac",  ".apk",  ".avi",  ".avif", ".bz2",  ".cab",   ".dmg",  ".docx", ".epub",
    ".flac", ".gif",  ".gz",   ".heic", ".iso",  ".jar",  ".jpeg",  ".jpg",  ".lz",   ".lzma",
    ".m4a",  ".m4v",  ".mkv",  ".mov",  ".mp3",  ".mp4",  ".msi",   ".nupkg", ".odp", ".ods",
    ".odt",  ".ogg",  ".opus", ".pdf",  ".png",  ".pptx", ".rar",   ".tgz",  ".webm", ".webp",
    ".whl",  ".wmv",  ".xlsx", ".xz",   ".zip",  ".zst"};

void ContadoresEjecucion::escribir_en(Json& o) const {
  o["revisados"] = revisados;
  o["copiados"] = copiados;
  o["omitidos"] = omitidos;
  o["bloqueados"] = bloqueados;
  o["errores"] = errores;
  o["borrados"] = borrados;
  o["bytes_origen"] = bytes_origen;
  o["bytes_destino"] = bytes_destino;
}

namespace {

// A null column is treated like a missing one, so both give the default.
template <class T>
T leer(const Json& fila, const char* clave, T por_defecto) {
  auto it = fila.find(clave);
  if (it == fila.end() || it->is_null()) return por_defecto;
  return it->get<T>();
}

}  // namespace

FichaEjecucion FichaEjecucion::desde_fila(const Json& f) {
  FichaEjecucion r;
  r.id = leer<int64_t>(f, "id", 0);
  r.trabajo_id = leer<int64_t>(f, "trabajo_id", 0);
  r.inicio = leer<double>(f, "inicio", 0);
  if (auto it = f.find("fin"); it != f.end() && !it->is_null()) r.fin = it->get<double>();
  // Passing the member itself as the default keeps the initial value set in the struct when the
  // column is absent.
  r.estado = leer<std::string>(f, "estado", r.estado);
  r.motivo = leer<std::string>(f, "motivo", r.motivo);
  auto& c = r.contadores;
  c.revisados = leer<int64_t>(f, "revisados", 0);
  c.copiados = leer<int64_t>(f, "copiados", 0);
  c.omitidos = leer<int64_t>(f, "omitidos", 0);
  c.bloqueados = leer<int64_t>(f, "bloqueados", 0);
  c.errores = leer<int64_t>(f, "errores", 0);
  c.borrados = leer<int64_t>(f, "borrados", 0);
  c.bytes_origen = leer<int64_t>(f, "bytes_origen", 0);
  c.bytes_destino = leer<int64_t>(f, "bytes_destino", 0);
  r.mensaje = leer<std::string>(f, "mensaje", "");
  return r;
}

Json FichaEjecucion::a_json() const {
  Json o = Json::object();
  o["id"] = id;
  o["trabajo_id"] = trabajo_id;
  o["inicio"] = inicio;
  // A run without an end is written as an explicit null, which desde_fila reads back as no value.
  o["fin"] = fin ? Json(*fin) : Json(nullptr);
  o["estado"] = estado;
  o["motivo"] = motivo;
  contadores.escribir_en(o);
  o["mensaje"] = mensaje;
  return o;
}

Json ProgresoEjecucion::a_json() const {
  Json o = Json::object();
  o["trabajo_id"] = trabajo_id;
  o["nombre"] = nombre;
  o["ejecucion_id"] = ejecucion_id;
  o["fase"] = fase;
  o["fichero"] = fichero;
  o["inicio"] = inicio;
  o["motivo"] = motivo;
  o["total"] = total;
  o["hechos"] = hechos;
  o["bytes_total"] = bytes_total;
  o["bytes_hechos"] = bytes_hechos;
  contadores.escribir_en(o);
  return o;
}

ProgresoEjecucion Ejecucion::copia_progreso() const {
  std::lock_guard<std::mutex> g(mutex);
  return prog;
}

// The run's mutex is not recursive, so a caller must not already hold it here, nor in
// copia_progreso or anotar.
void Ejecucion::publicar_contadores() {
  std::lock_guard<std::mutex> g(mutex);
  prog.contadores = ej;
}

void Ejecucion::anotar(Incidencia incidencia) {
  std::lock_guard<std::mutex> g(mutex);
  incidencias.push_back(std::move(incidencia));
}

Json EstadoVigilancia::a_json() const {
  return Json{{"activo", activo}, {"cambios", cambios}, {"ultima", ultima}};
}

// typeid on the reference gives the thrown object's own type, so a std::runtime_error caught as
// std::exception yields "runtime_error".
std::string tipo_de_error(const std::exception& e) {
  const char* bruto = typeid(e).name();
  int estado = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> claro(
      abi::__cxa_demangle(bruto, nullptr, nullptr, &estado), &std::free);
  std::string nombre = (estado == 0 && claro) ? claro.get() : bruto;
  auto dos_puntos = nombre.rfind("::");
  if (dos_puntos != std::string::npos) nombre = nombre.substr(dos_puntos + 2);
  return nombre;
}

std::string texto_de_error(const std::exception& e) {
  std::string texto = e.what();
  return texto.empty() ? tipo_de_error(e) : texto;
}

void imprimir_fallo(const std::string& contexto, const std::exception& e) {
  std::cerr << contexto << ": " << tipo_de_error(e) << ": " << e.what() << std::endl;
}

namespace {

// Being noreturn lets entero end on this call without a return value.
[[noreturn]] void no_es_entero(const Json& valor) {
  std::string texto = valor.is_string() ? valor.get<std::string>() : json_texto(valor);
  throw std::invalid_argument("«" + texto + "» no es un número entero.");
}

bool blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

int64_t entero(const Json& valor) {
  if (valor.is_boolean()) return valor.get<bool>() ? 1 : 0;
  if (valor.is_number_integer()) return valor.get<int64_t>();
  if (valor.is_number_unsigned()) {
    auto u = valor.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) no_es_entero(valor);
    return static_cast<int64_t>(u);
  }
  if (valor.is_number_float()) {
    double d = std::trunc(valor.get<double>());
    // The bound lies just inside the int64_t range (about 9.22e18), so the cast below is always
    // defined; NaN and infinities are refused too. For example, -2.9 becomes -2.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) no_es_entero(valor);
    return static_cast<int64_t>(d);
  }
  if (valor.is_string()) {
    const std::string& s = valor.get_ref<const std::string&>();
    size_t i = 0, f = s.size();
    while (i < f && blanco(s[i])) ++i;
    while (f > i && blanco(s[f - 1])) --f;
    bool negativo = false;
    if (i < f && (s[i] == '+' || s[i] == '-')) negativo = s[i++] == '-';
    // Empty text, blanks alone or a lone sign leave no digits and are refused.
    if (i == f) no_es_entero(valor);
    int64_t n = 0;
    for (; i < f; ++i) {
      char c = s[i];
      if (!std::isdigit(static_cast<unsigned char>(c))) no_es_entero(valor);
      // Checked before multiplying, so n cannot overflow: with n at 922337203685477580 a next
      // digit 7 gives the maximum, while 8 is refused.
      if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) no_es_entero(valor);
      n = n * 10 + (c - '0');
    }
    return negativo ? -n : n;
  }
  no_es_entero(valor);
}

// The default replaces only values that verdadero rejects; any other goes through entero, so a
// text such as "abc" throws instead of falling back.
int64_t entero_o(const Json& valor, int64_t por_defecto) {
  return verdadero(valor) ? entero(valor) : por_defecto;
}

}  // namespace tresol::motor
