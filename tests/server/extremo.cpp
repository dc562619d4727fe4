#include "extremo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <thread>

#include "cliente.h"
#include "comun/comun.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {

Json esperar_ejecucion(int puerto, int64_t trabajo, int64_t despues_de, std::chrono::seconds limite) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    const auto r = get(puerto, "/api/ejecuciones?trabajo=" + std::to_string(trabajo));
    if (r.codigo == 200) {
      for (const auto& fila : r.json())
        if (fila["id"].get<int64_t>() > despues_de && fila["estado"] != "en_curso") return fila;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

namespace {

std::string salida_de(const std::string& orden) {
  std::string r;
  FILE* f = ::popen(orden.c_str(), "r");
  if (!f) return r;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) r.append(buf, n);
  if (::pclose(f) != 0) ADD_FAILURE() << "falló: " << orden;
  return r;
}

// Single quotes for the shell; the test's own temporary paths only.
std::string entrecomillado(const fs::path& p) {
  std::string r = "'";
  for (char c : p.string()) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

bool es_temporal(const fs::path& p) { return p.filename().string().ends_with(".tresol-tmp"); }

}  // namespace

std::string contenido_objeto(const fs::path& objeto) {
  if (objeto.extension() == ".xz") return salida_de("xz -dc -- " + entrecomillado(objeto));
  return leer(objeto);
}

Json leer_indice(const fs::path& carpeta_trabajo) {
  return Json::parse(contenido_objeto(carpeta_trabajo / "tresol-indice.json.xz"));
}

std::map<std::string, std::string> fuentes_de_texto(const fs::path& carpeta, int cuantos, size_t tam,
                                                    uint32_t semilla) {
  static const char* const PALABRAS[] = {"copia", "fichero", "informe", "datos", "año",
                                         "línea", "pedido",  "albarán", "total", "\n"};
  std::mt19937 g(semilla);
  std::map<std::string, std::string> r;
  for (int i = 0; i < cuantos; ++i) {
    std::string d;
    d.reserve(tam + 16);
    while (d.size() < tam) {
      d += PALABRAS[g() % std::size(PALABRAS)];
      d += std::to_string(g() % 1000);
      d += ' ';
    }
    d.resize(tam);
    const std::string nombre = "f" + std::to_string(i) + ".txt";
    escribir(carpeta / std::to_string(i % 7) / nombre, d);
    r[nombre] = std::move(d);
  }
  return r;
}

int objetos_completos(const fs::path& carpeta_trabajo, const std::map<std::string, std::string>& fuentes) {
  int n = 0;
  if (!fs::exists(carpeta_trabajo)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(carpeta_trabajo)) {
    if (!e.is_regular_file() || es_temporal(e.path())) continue;
    if (e.path().filename() == "tresol-indice.json.xz") {
      EXPECT_NO_THROW(leer_indice(carpeta_trabajo)) << "índice a medio escribir";
      continue;
    }
    ++n;
    std::string nombre = e.path().filename().string();
    if (nombre.ends_with(".xz")) nombre.resize(nombre.size() - 3);
    const auto f = fuentes.find(nombre);
    if (f == fuentes.end()) {
      ADD_FAILURE() << "objeto sin origen: " << e.path();
      continue;
    }
    EXPECT_TRUE(contenido_objeto(e.path()) == f->second) << "objeto incompleto: " << e.path();
  }
  return n;
}

void indice_completo(const fs::path& carpeta_trabajo, const std::map<std::string, std::string>& fuentes) {
  const Json indice = leer_indice(carpeta_trabajo);
  ASSERT_TRUE(indice["ficheros"].is_array()) << indice;
  std::map<std::string, std::string> vistos;
  for (const auto& e : indice["ficheros"]) {
    const fs::path ruta = e[0].get<std::string>();
    const std::string nombre = ruta.filename().string();
    const auto f = fuentes.find(nombre);
    if (f == fuentes.end()) {
      ADD_FAILURE() << "el índice lista un fichero que ya no existe: " << ruta;
      continue;
    }
    EXPECT_EQ(e[2].get<int64_t>(), static_cast<int64_t>(f->second.size())) << ruta;
    EXPECT_TRUE(contenido_objeto(carpeta_trabajo / e[1].get<std::string>()) == f->second)
        << "el objeto no es el origen: " << e[1];
    vistos[nombre] = e[1];
  }
  EXPECT_EQ(vistos.size(), fuentes.size());
}

}  // namespace tresol::pruebas
