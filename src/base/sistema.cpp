// Placeholder bodies with the neutral answers; replaced piece by piece.
#include "base/sistema.h"

namespace tresol::base {

ErrorSO::ErrorSO(TipoErrorSO tipo, int codigo, const std::string& mensaje, std::string ruta)
    : std::runtime_error(mensaje), tipo_(tipo), codigo_(codigo), ruta_(std::move(ruta)) {}

FicheroBloqueado::FicheroBloqueado(std::string ruta, int codigo)
    : ErrorSO(TipoErrorSO::en_uso, codigo, MENSAJE, std::move(ruta)) {}

TipoErrorSO tipo_de_errno(int) noexcept { return TipoErrorSO::otro; }
std::string texto_errno(int codigo) {
  return "Error del sistema operativo (código " + std::to_string(codigo) + ").";
}
ErrorSO error_so(int codigo, const std::string& ruta) {
  return ErrorSO(tipo_de_errno(codigo), codigo, texto_errno(codigo), ruta);
}
ErrorSO error_so(const std::error_code& ec, const std::string& ruta) {
  return error_so(ec.value(), ruta);
}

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
std::size_t FlujoLectura::leer(char*, std::size_t) { return 0; }
std::string FlujoLectura::leer(std::size_t) { return {}; }
void FlujoLectura::cerrar() noexcept { descriptor_ = -1; }

FlujoLectura abrir_compartido(const std::filesystem::path& ruta) {
  throw error_so(2, ruta.string());
}
std::filesystem::path ruta_larga(const std::filesystem::path& ruta) { return ruta; }
std::string forma_larga(const std::string& ruta, const std::string&) { return ruta; }

Json a_json(const FichaUnidad& u) {
  return Json{{"letra", u.letra}, {"ruta", u.ruta},   {"tipo", u.tipo},   {"etiqueta", u.etiqueta},
              {"serie", u.serie}, {"total", u.total}, {"libre", u.libre}, {"sistema", u.sistema}};
}
UnidadDeRuta unidad_de(const std::filesystem::path&) { return {"/", true, "local"}; }
UnidadDeRuta unidad_de_en(const std::filesystem::path&, const std::filesystem::path&) {
  return {"/", true, "local"};
}
std::string tipo_unidad(const std::filesystem::path& ruta) {
  return ruta.empty() ? "desconocida" : "local";
}
bool es_ruta_de_red(const std::filesystem::path& ruta) { return tipo_unidad(ruta) == "red"; }
std::vector<FichaUnidad> unidades() { return {{"/", "/", "local", "Raíz", "00000000", 0, 0, true}}; }
std::vector<FichaUnidad> unidades_en(const std::filesystem::path&) { return unidades(); }
Espacio espacio(const std::filesystem::path&) { return {}; }

void modo_segundo_plano(bool) {}
bool pantalla_completa() { return false; }
EstadoBateria bateria() { return {}; }
EstadoBateria bateria_en(const std::filesystem::path&) { return {}; }

std::string nombre_equipo() { return "equipo"; }
std::string nombre_equipo_de(const std::string&, const std::string&) { return "equipo"; }
Json carpetas_usuario() { return Json::object(); }
Json carpetas_usuario_en(const std::filesystem::path&, const std::filesystem::path&) {
  return Json::object();
}
bool proceso_elevado() { return false; }
void abrir_explorador(const std::filesystem::path&) {}
void abrir_url(const std::string&) {}

}  // namespace tresol::base
