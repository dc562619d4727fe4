// Restores: a whole job from its index (on a data folder that never saw the
// job's copies) or from the catalogue, what each kind of destination answers
// when the index is missing or cannot be read, files with the longest names a
// backup stores, a crafted index that tries to write outside the target, and
// one dump version.
#include "motor/recuperar.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/fichas.h"
#include "base/rutas.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "comun/wine.h"
#include "destinos/carpeta.h"
#include "destinos/destino.h"
#include "destinos/google_falso.h"
#include "destinos/servidores.h"
#include "motor/copia.h"
#include "motor/indice.h"
#include "motor/motor.h"
#include "motor/preparar.h"
#include "motor/recorrido.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

using motor::EntradaIndice;
using motor::ProgresoRecuperacion;

std::string xz(const std::string& datos) {
  std::string r;
  motor::CompresorXz c({6, 1u << 20}, [&](const char* d, size_t n) { r.append(d, n); });
  c.escribir(datos.data(), datos.size());
  c.terminar();
  return r;
}

std::string texto(size_t tam, char semilla) {
  std::string r;
  while (r.size() < tam) r += std::string("renglón ") + semilla + " " + std::to_string(r.size()) + "\n";
  r.resize(tam);
  return r;
}

std::vector<std::string> temporales() {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(base::rutas().TEMPORAL)) r.push_back(e.path().filename().string());
  return r;
}

// Every file below `carpeta`, by relative name.
std::vector<std::string> ficheros_bajo(const fs::path& carpeta) {
  std::vector<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(carpeta))
    if (e.is_symlink() || !e.is_directory()) r.push_back(e.path().lexically_relative(carpeta).generic_string());
  std::sort(r.begin(), r.end());
  return r;
}

// A job whose folder destination is `copias` and whose job folder is "PC/Trabajo".
struct Trabajo {
  int64_t tid = 0;
  fs::path raiz;  // the job folder inside the destination
};
Trabajo nuevo(const fs::path& copias) {
  const int64_t did = nuevo_destino("local", {{"ruta", copias.string()}});
  const int64_t tid = nuevo_trabajo("Trabajo", did);
  base::ejecutar("UPDATE trabajos SET carpeta_destino='PC/Trabajo' WHERE id=?", {tid});
  return {tid, copias / "PC" / "Trabajo"};
}

void poner_indice(const Trabajo& t, const Json& ficheros) {
  Json d{{"producto", "tresol"}, {"version", "1"}, {"equipo", "OTRO"}, {"trabajo", "Trabajo"},
         {"origenes", Json::array()}, {"actualizado", 1.5}, {"ficheros", ficheros}};
  escribir(t.raiz / motor::INDICE, xz(json_texto(d)));
}

struct Restauracion {
  std::mutex mutex;
  ProgresoRecuperacion p;
};

class Recuperar : public ConDatos {
 protected:
  CarpetaTemporal copias, fuera;
  fs::path destino = fuera.ruta() / "aqui";
  void SetUp() override { fs::create_directories(destino); }
};

// The backup is made on one computer and restored on another whose store
// knows the job but none of its files: the index alone gives the list.
TEST(RecuperarTrabajo, EnOtroEquipoDesdeElIndice) {
  CarpetaTemporal copias, origen, fuera;
  const std::string grande = texto(20000, 'g');
  escribir(origen.ruta() / "docs" / "a.txt", grande);
  escribir(origen.ruta() / "docs" / "b.zip", "PK\x03\x04 ya comprimido");
  escribir(origen.ruta() / "x" / "log.xz", xz("un registro"));
  std::map<std::string, int64_t> fechas;
  {
    EntornoDatos equipo1;
    const Trabajo t = nuevo(copias.ruta());
    base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?", {json_texto(Json::array({origen.ruta().string()})), t.tid});
    motor::Motor m(entorno_rapido());
    const auto fin = m.ejecutar(t.tid);
    ASSERT_TRUE(fin);
    ASSERT_EQ(fin->estado, "ok") << fin->mensaje;
    ASSERT_EQ(fin->contadores.copiados, 3);
    for (const auto& f : base::filas("SELECT ruta, mtime_ns FROM ficheros")) fechas[f["ruta"]] = f["mtime_ns"];
  }
  EntornoDatos equipo2;
  const Trabajo t = nuevo(copias.ruta());
  Restauracion r;
  motor::recuperar(t.tid, fuera.ruta().string(), r.p, r.mutex);
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.total, 3);
  EXPECT_EQ(r.p.hechos, 3);
  EXPECT_EQ(r.p.errores, 0) << r.p.ultimo_error.value_or("");
  const std::string rel = motor::nombre_relativo(origen.ruta().string());
  const fs::path base = fuera.ruta() / rel;
  EXPECT_EQ(leer(base / "docs" / "a.txt"), grande);  // decoded
  EXPECT_EQ(leer(base / "docs" / "b.zip"), "PK\x03\x04 ya comprimido");
  EXPECT_EQ(leer(base / "x" / "log.xz"), xz("un registro"));  // its own ".xz": copied
  EXPECT_EQ(mtime_ns(base / "docs" / "a.txt"), fechas[rel + "/docs/a.txt"]);
  EXPECT_EQ(mtime_ns(base / "x" / "log.xz"), fechas[rel + "/x/log.xz"]);
  EXPECT_TRUE(temporales().empty());
}

#ifndef _WIN32
// The copy and the restore keep private what they write, whatever the
// source's own rights: the objects, the index and their folders at the
// destination, the restored files and the folders made for them.
TEST(RecuperarTrabajo, LoCopiadoYLoRecuperadoEsSoloDelDueno) {
  CarpetaTemporal copias, origen, fuera;
  const mode_t antes = ::umask(022);
  escribir(origen.ruta() / "docs" / "clave", texto(3000, 'k'));
  escribir(origen.ruta() / "docs" / "foto.zip", "PK\x03\x04");
  ::chmod((origen.ruta() / "docs" / "clave").c_str(), 0600);
  ::chmod((origen.ruta() / "docs" / "foto.zip").c_str(), 0644);
  EntornoDatos e;
  const Trabajo t = nuevo(copias.ruta());
  base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?", {json_texto(Json::array({origen.ruta().string()})), t.tid});
  motor::Motor m(entorno_rapido());
  const auto fin = m.ejecutar(t.tid);
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->estado, "ok") << fin->mensaje;
  Restauracion r;
  motor::recuperar(t.tid, fuera.ruta().string(), r.p, r.mutex);
  ::umask(antes);
  ASSERT_EQ(r.p.errores, 0) << r.p.ultimo_error.value_or("");

  const auto modo = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
  };
  size_t vistos = 0;
  for (const fs::path& raiz : {copias.ruta(), fuera.ruta()})
    for (const auto& f : fs::recursive_directory_iterator(raiz)) {
      SCOPED_TRACE(f.path().string());
      EXPECT_EQ(modo(f.path()), f.is_directory() ? 0700u : 0600u);
      ++vistos;
    }
  // Objects, the index and the restored files, with their folders.
  EXPECT_GE(vistos, 8u);
}
#endif

#ifdef _WIN32
// The same refusals with Windows names: "\\" and ":" inside a part would
// name another place; a restored file takes the stored time (100 ns steps).
TEST_F(Recuperar, EnWindowsNadaSaleDeLaCarpetaYLaFechaSeFija) {
  const Trabajo t = nuevo(copias.ruta());
  escribir(t.raiz / "C" / "ok.txt", "bueno");
  escribir(t.raiz / "C" / "docs" / "b.txt.xz", xz("comprimido"));
  escribir(fuera.ruta() / "victima.txt", "intacto");
  const int64_t ns = 1700000000123456789;
  const Json ficheros = Json::array({
      Json::array({"../victima.txt", "C/ok.txt", 5, ns}),
      Json::array({"C/../../victima.txt", "C/ok.txt", 5, ns}),
      Json::array({"C\\..\\..\\victima.txt", "C/ok.txt", 5, ns}),
      Json::array({"C:/victima.txt", "C/ok.txt", 5, ns}),
      Json::array({"C/ok.txt", "C/ok.txt", 5, ns}),
      Json::array({"C/docs/b.txt", "C/docs/b.txt.xz", 10, int64_t{1600000000000000100}}),
  });
  poner_indice(t, ficheros);
  Restauracion r;
  motor::recuperar(t.tid, base::texto_de(destino), r.p, r.mutex);
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.hechos, 6);
  EXPECT_EQ(r.p.errores, 4) << r.p.ultimo_error.value_or("");
  EXPECT_EQ(leer(fuera.ruta() / "victima.txt"), "intacto");
  EXPECT_EQ(leer(destino / "C" / "ok.txt"), "bueno");
  EXPECT_EQ(mtime_ns(destino / "C" / "ok.txt"), mtime_guardado(ns));
  EXPECT_EQ(leer(destino / "C" / "docs" / "b.txt"), "comprimido");
  EXPECT_EQ(mtime_ns(destino / "C" / "docs" / "b.txt"), int64_t{1600000000000000100});
  EXPECT_EQ(ficheros_bajo(fuera.ruta()),
            (std::vector<std::string>{"aqui/C/docs/b.txt", "aqui/C/ok.txt", "victima.txt"}));
  EXPECT_TRUE(temporales().empty());
}
#else
TEST_F(Recuperar, UnIndiceQueQuiereSalirDeLaCarpeta) {
  const Trabajo t = nuevo(copias.ruta());
  escribir(t.raiz / "C" / "ok.txt", "bueno");
  escribir(t.raiz / "C" / "enlazado.txt", "nuevo");
  escribir(t.raiz / "C" / "secreto", "no");
  escribir(t.raiz / "enlace" / "x.txt", "x");
  escribir(fuera.ruta() / "victima.txt", "intacto");
  fs::create_directories(fuera.ruta() / "otra");
  fs::create_symlink(fuera.ruta() / "otra", destino / "enlace");
  fs::create_directories(destino / "C");
  fs::create_symlink(fuera.ruta() / "victima.txt", destino / "C" / "enlazado.txt");
  const int64_t ns = 1700000000123456789;
  const Json ficheros = Json::array({
      Json::array({"../victima.txt", "C/ok.txt", 5, ns}),
      Json::array({"C/../../victima.txt", "C/ok.txt", 5, ns}),
      Json::array({"..", "C/ok.txt", 5, ns}),
      Json::array({"", "C/ok.txt", 5, ns}),
      Json::array({"C/./ok.txt", "C/ok.txt", 5, ns}),
      Json::array({"C/leido", "../../../victima.txt", 5, ns}),  // the object name leaves the job folder
      Json::array({"C/secreto2", "C/secreto", 5, ns}),        // another file's object
      Json::array({"enlace/x.txt", "enlace/x.txt", 1, ns}),    // parent is a link out
      Json::array({"C/enlazado.txt", "C/enlazado.txt", 5, ns}),  // target is a link: replaced
      Json::array({"C/fecha.txt", "C/fecha.txt", 5, "ayer"}),
      Json::array({"C/ok.txt", "C/ok.txt", 5, ns}),
  });
  poner_indice(t, ficheros);
  Restauracion r;
  motor::recuperar(t.tid, destino.string(), r.p, r.mutex);
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.total, 11);
  EXPECT_EQ(r.p.hechos, 11);
  EXPECT_EQ(r.p.errores, 9);
  EXPECT_EQ(r.p.ultimo_error, "C/fecha.txt: " + std::string(motor::DETALLE_FECHA_INVALIDA));
  EXPECT_EQ(leer(fuera.ruta() / "victima.txt"), "intacto");
  EXPECT_TRUE(fs::is_empty(fuera.ruta() / "otra"));
  EXPECT_FALSE(fs::is_symlink(destino / "C" / "enlazado.txt"));
  EXPECT_EQ(leer(destino / "C" / "enlazado.txt"), "nuevo");
  EXPECT_EQ(leer(destino / "C" / "ok.txt"), "bueno");
  EXPECT_EQ(mtime_ns(destino / "C" / "ok.txt"), ns);
  EXPECT_EQ(ficheros_bajo(fuera.ruta()), (std::vector<std::string>{"aqui/C/enlazado.txt", "aqui/C/ok.txt",
                                                                     "aqui/enlace", "victima.txt"}));
  EXPECT_TRUE(temporales().empty());
}

#endif

TEST_F(Recuperar, UnaListaDeFormaInvalidaDetieneLaRecuperacion) {
  const Trabajo t = nuevo(copias.ruta());
  for (const Json& ficheros : {Json{{"a", 1}}, Json::array({Json::array({"C/a", "C/a", 1})}),
                               Json::array({Json::array({7, "C/a", 1, 2})})}) {
    poner_indice(t, ficheros);
    Restauracion r;
    EXPECT_THROW(motor::recuperar(t.tid, destino.string(), r.p, r.mutex), std::runtime_error) << ficheros;
    EXPECT_TRUE(temporales().empty());
  }
}

TEST_F(Recuperar, SinIndiceLaListaSaleDelCatalogoYLosFallosSeCuentan) {
  const Trabajo t = nuevo(copias.ruta());
  // Ten files; three of them (2, 5, 8) cannot be restored: no object, broken xz, no object.
  for (int i = 0; i < 10; ++i) {
    const std::string rel = "C/d/f" + std::to_string(i) + ".txt";
    const bool comprimido = i % 2 == 1;
    const std::string nombre = rel + (comprimido ? ".xz" : "");
    if (i == 5)
      escribir(t.raiz / nombre, "esto no es xz");
    else if (i != 2 && i != 8)
      escribir(t.raiz / nombre, comprimido ? xz("dato " + std::to_string(i)) : "dato " + std::to_string(i));
    base::ejecutar("INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
                   "VALUES(?,?,?,?,?,?,?)",
                   {t.tid, rel, 6, int64_t{1600000000000000000} + i, nombre, 6, 1.0});
  }
  // An existing file whose restore fails keeps its content.
  escribir(destino / "C" / "d" / "f5.txt", "lo de antes");
  Restauracion r;
  motor::recuperar(t.tid, destino.string(), r.p, r.mutex);
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.hechos, 10);
  EXPECT_EQ(r.p.errores, 3);
  ASSERT_TRUE(r.p.ultimo_error);
  EXPECT_TRUE(r.p.ultimo_error->starts_with("C/d/f8.txt: ")) << *r.p.ultimo_error;
  EXPECT_EQ(leer(destino / "C" / "d" / "f5.txt"), "lo de antes");
  EXPECT_EQ(leer(destino / "C" / "d" / "f3.txt"), "dato 3");
  EXPECT_EQ(leer(destino / "C" / "d" / "f4.txt"), "dato 4");
  EXPECT_EQ(mtime_ns(destino / "C" / "d" / "f3.txt"), mtime_guardado(int64_t{1600000000000000003}));
  EXPECT_EQ(ficheros_bajo(destino).size(), 8u);  // no temporary beside the targets
  EXPECT_TRUE(temporales().empty());
}

// A folder destination on a disk that is not plugged in: a drive letter with
// nothing behind it, or a removable disk's mount point with nothing mounted.
std::string disco_desconectado() {
#ifdef _WIN32
  for (char l = 'Y'; l >= 'D'; --l) {
    const std::string raiz = std::string(1, l) + ":\\";
    if (!fs::exists(raiz)) return raiz + "copias";
  }
  return {};
#else
  return "/media/ana/USB/copias";
#endif
}

void usar_destino(const Trabajo& t, const std::string& tipo, const Json& config) {
  base::ejecutar("UPDATE destinos SET tipo=?, config=? WHERE id=(SELECT destino_id FROM trabajos WHERE id=?)",
                 {tipo, json_texto(config), t.tid});
}

void anotar(const Trabajo& t, const std::string& rel, const std::string& nombre, int64_t mtime) {
  base::ejecutar("INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
                 "VALUES(?,?,?,?,?,?,?)",
                 {t.tid, rel, 1, mtime, nombre, 1, 1.0});
}

// What a restore of a job the store knows nothing about (a new computer, a
// lost store) ends with: "" for "Terminado" with nothing to do, else the
// message it fails with ("*" at its end: the start of it).
struct CasoSinCatalogo {
  std::string nombre, tipo;
  Json config;
  std::string error;
};

void comprobar_sin_catalogo(const Trabajo& t, const fs::path& destino, const CasoSinCatalogo& c) {
  SCOPED_TRACE(c.nombre);
  usar_destino(t, c.tipo, c.config);
  Restauracion r;
  r.p.fase = "Leyendo el índice";
  std::optional<std::string> error;
  try {
    motor::recuperar(t.tid, base::texto_de(destino), r.p, r.mutex);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (c.error.empty()) {
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(r.p.a_json(), (Json{{"fase", "Terminado"}, {"total", 0}, {"hechos", 0}, {"errores", 0}, {"carpeta", ""}}));
  } else {
    ASSERT_TRUE(error) << "terminó en " << r.p.fase;
    if (c.error.ends_with("*"))
      EXPECT_TRUE(error->starts_with(c.error.substr(0, c.error.size() - 1))) << *error;
    else
      EXPECT_EQ(*error, c.error);
    EXPECT_EQ(r.p.fase, "Leyendo el índice");  // the caller records "Error" with the message
  }
  EXPECT_TRUE(fs::is_empty(destino));
  EXPECT_TRUE(temporales().empty());
}

TEST_F(Recuperar, SinCatalogoSoloUnIndiceQueNoExisteTerminaSinNada) {
  const Trabajo t = nuevo(copias.ruta());
  const std::string desconectado = disco_desconectado();
  ASSERT_FALSE(desconectado.empty());
  const int cerrado = puerto_libre();
  escribir(copias / "roto" / "PC" / "Trabajo" / motor::INDICE, "esto no es xz");
  escribir(copias / "sin_lista" / "PC" / "Trabajo" / motor::INDICE, xz(R"({"producto": "tresol"})"));
  escribir(copias / "no_json" / "PC" / "Trabajo" / motor::INDICE, xz("{\"ficheros\": ["));
  fs::create_directories(copias / "vacia");
  const std::string leer_indice = "No se ha podido leer el índice de la copia: ";
  const CasoSinCatalogo casos[] = {
      {"carpeta sin índice", "local", {{"ruta", (copias / "vacia").string()}}, ""},
      {"carpeta que aún no existe", "local", {{"ruta", (copias / "nueva" / "copias").string()}}, ""},
      {"disco desconectado", "local", {{"ruta", desconectado}},
       "El destino no está disponible (" + desconectado + "). ¿Está conectado el disco?"},
      {"carpeta de red desconectada", "red", {{"ruta", desconectado}},
       "El destino no está disponible (" + desconectado + "). ¿Está conectado el disco?"},
      {"servidor FTP que no responde", "ftp",
       {{"servidor", "127.0.0.1"}, {"puerto", cerrado}, {"usuario", "ana"}, {"clave", "x"}},
       leer_indice + "No se ha podido conectar al FTP: Error de conexión con 127.0.0.1*"},
      {"índice que no es xz", "local", {{"ruta", (copias / "roto").string()}},
       leer_indice + "Los datos comprimidos están dañados o no son xz."},
      {"índice sin lista", "local", {{"ruta", (copias / "sin_lista").string()}},
       leer_indice + motor::MENSAJE_INDICE_DANADO},
      {"índice que no es JSON", "local", {{"ruta", (copias / "no_json").string()}},
       leer_indice + motor::MENSAJE_INDICE_DANADO},
  };
  for (const auto& c : casos) comprobar_sin_catalogo(t, destino, c);
}

// The same against real servers: each kind's answer for a missing object is
// told apart from its other failures.
TEST_F(Recuperar, SinCatalogoEnServidoresSoloFaltarElIndiceTerminaSinNada) {
  const Trabajo t = nuevo(copias.ruta());
  std::string falta;
  std::vector<std::string> faltan;
  std::vector<CasoSinCatalogo> casos;
  if (Pyftpdlib* f = pyftpdlib_plano(falta)) {
    casos.push_back({"FTP sin índice", "ftp", f->config("/recuperar-" + std::to_string(t.tid)), ""});
    Json mala = f->config();
    mala["clave"] = "otra";
    casos.push_back({"FTP con otra contraseña", "ftp", mala, "No se ha podido leer el índice de la copia: *"});
  } else {
    faltan.push_back(falta);
  }
  if (Azurite* a = azurite(falta)) {
    const Json config{{"cadena", a->cadena()}, {"contenedor", "recuperar"}, {"carpeta", "nada"}};
    destinos::crear("azure", config)->probar();  // makes the container
    casos.push_back({"Azure sin índice", "azure", config, ""});
  } else {
    faltan.push_back(falta);
  }
  if (FalsoGoogle* g = FalsoGoogle::compartido(falta))
    casos.push_back({"Google Drive sin índice", "gdrive", g->cuenta("recuperar"), ""});
  else
    faltan.push_back(falta);
  for (const auto& c : casos) comprobar_sin_catalogo(t, destino, c);
  if (!faltan.empty()) TRESOL_FALTA_PEER(faltan.front());
}

// With the catalogue to go on from, an index that cannot be read does not stop
// the restore, and the restore says so; a disk that is not there stops it.
TEST_F(Recuperar, ConCatalogoUnIndiceIlegibleSeDiceYSeSigue) {
  const Trabajo t = nuevo(copias.ruta());
  escribir(t.raiz / "C" / "a.txt", "a");
  escribir(t.raiz / "C" / "b.txt.xz", xz("b"));
  anotar(t, "C/a.txt", "C/a.txt", 1600000000000000000);
  anotar(t, "C/b.txt", "C/b.txt.xz", 1600000000000000000);
  escribir(t.raiz / motor::INDICE, "esto no es xz");
  Restauracion r;
  motor::recuperar(t.tid, destino.string(), r.p, r.mutex);
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.total, 2);
  EXPECT_EQ(r.p.hechos, 2);
  EXPECT_EQ(r.p.errores, 0);
  EXPECT_EQ(r.p.ultimo_error,
            "No se ha podido leer el índice de la copia: Los datos comprimidos están dañados o no son xz. "
            "Se recuperan los ficheros que este equipo tiene anotados.");
  EXPECT_EQ(leer(destino / "C" / "a.txt"), "a");
  EXPECT_EQ(leer(destino / "C" / "b.txt"), "b");

  const std::string desconectado = disco_desconectado();
  usar_destino(t, "local", {{"ruta", desconectado}});
  Restauracion r2;
  try {
    motor::recuperar(t.tid, destino.string(), r2.p, r2.mutex);
    ADD_FAILURE() << "terminó en " << r2.p.fase;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "El destino no está disponible (" + desconectado + "). ¿Está conectado el disco?");
  }
  EXPECT_EQ(r2.p.total, 0);
  EXPECT_TRUE(temporales().empty());
}

// The longest names a folder destination stores: 244 bytes for a file kept
// as it is (its object's temporary adds 11) and 241 for a compressed one (".xz"
// and the temporary). Both come back on another computer.
TEST(RecuperarTrabajo, LosNombresMasLargosQueGuardaUnaCopiaVuelven) {
  CarpetaTemporal copias, origen, fuera;
  const std::string plano = std::string(240, 'p') + ".zip";
  const std::string comprimido = std::string(237, 'c') + ".txt";
  ASSERT_EQ(plano.size(), 244u);
  ASSERT_EQ(comprimido.size(), 241u);
  const std::string contenido_plano = "PK\x03\x04 ya comprimido";
  const std::string contenido_comprimido = texto(2000, 't');
  escribir(origen / plano, contenido_plano);
  escribir(origen / comprimido, contenido_comprimido);
  std::map<std::string, std::string> guardados;
  {
    EntornoDatos equipo1;
    const Trabajo t = nuevo(copias.ruta());
    base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?", {json_texto(Json::array({origen.ruta().string()})), t.tid});
    motor::Motor m(entorno_rapido());
    const auto fin = m.ejecutar(t.tid);
    ASSERT_TRUE(fin);
    ASSERT_EQ(fin->estado, "ok") << fin->mensaje;
    ASSERT_EQ(fin->contadores.copiados, 2);
    for (const auto& f : base::filas("SELECT ruta, nombre_destino FROM ficheros")) guardados[f["ruta"]] = f["nombre_destino"];
  }
  const std::string rel = motor::nombre_relativo(origen.ruta().string());
  EXPECT_EQ(guardados[rel + "/" + plano], rel + "/" + plano);
  EXPECT_EQ(guardados[rel + "/" + comprimido], rel + "/" + comprimido + ".xz");

  EntornoDatos equipo2;
  const Trabajo t = nuevo(copias.ruta());
  Restauracion r;
  motor::recuperar(t.tid, fuera.ruta().string(), r.p, r.mutex);
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.total, 2);
  EXPECT_EQ(r.p.errores, 0) << r.p.ultimo_error.value_or("");
  const fs::path abajo = fuera.ruta() / base::ruta_de(rel);
  EXPECT_EQ(leer(abajo / plano), contenido_plano);
  EXPECT_TRUE(leer(abajo / comprimido) == contenido_comprimido);
  // Written again over what is there.
  escribir(abajo / plano, "viejo");
  Restauracion r2;
  motor::recuperar(t.tid, fuera.ruta().string(), r2.p, r2.mutex);
  EXPECT_EQ(r2.p.errores, 0) << r2.p.ultimo_error.value_or("");
  EXPECT_EQ(leer(abajo / plano), contenido_plano);
  EXPECT_EQ(ficheros_bajo(abajo), (std::vector<std::string>{comprimido, plano}));
  EXPECT_TRUE(temporales().empty());
}

TEST_F(Recuperar, SinIndiceNiFilasTerminaEnSeguida) {
  const Trabajo t = nuevo(copias.ruta());
  Restauracion r;
  r.p.fase = "Leyendo el índice";
  motor::recuperar(t.tid, destino.string(), r.p, r.mutex);
  EXPECT_EQ(r.p.a_json(), (Json{{"fase", "Terminado"}, {"total", 0}, {"hechos", 0}, {"errores", 0}, {"carpeta", ""}}));
  EXPECT_THROW(motor::recuperar(t.tid + 100, destino.string(), r.p, r.mutex), std::runtime_error);
}

// A destination that records the restore's phase at each download.
std::vector<std::string>* fases = nullptr;
Restauracion* vista = nullptr;
class DestinoQueMira : public destinos::Local {
 public:
  using destinos::Local::Local;

 protected:
  void _descargar(const std::string& rel, const fs::path& local) override {
    {
      std::lock_guard<std::mutex> g(vista->mutex);
      fases->push_back(vista->p.fase);
    }
    destinos::Local::_descargar(rel, local);
  }
};

TEST_F(Recuperar, UnVolcado) {
  const Trabajo t = nuevo(copias.ruta());
  const std::string nombre = "PC/Trabajo/ventas/ventas_2024-05-01_203005.sql.xz";
  const std::string sql = texto(300000, 's');
  escribir(copias.ruta() / nombre, xz(sql));
  const int64_t vid = base::ejecutar(
      "INSERT INTO volcados(trabajo_id, base, nombre_destino, fecha, tam, tam_destino) VALUES(?,?,?,?,?,?)",
      {t.tid, "ventas", nombre, 1714588205.0, 300000, 1000});
  std::vector<std::string> vistas;
  Restauracion r;
  fases = &vistas;
  vista = &r;
  destinos::registrar("local", [](const Json& c, std::optional<int64_t>) {
    return std::make_unique<DestinoQueMira>(c);
  });
  r.p.fase = "Preparando";
  motor::recuperar_volcado(vid, destino.string(), r.p, r.mutex);
  destinos::registrar("local", nullptr);
  EXPECT_EQ(vistas, (std::vector<std::string>{"Descargando ventas_2024-05-01_203005.sql"}));
  const fs::path escrito = destino / "ventas_2024-05-01_203005.sql";
  EXPECT_EQ(r.p.fase, "Terminado");
  EXPECT_EQ(r.p.hechos, 1);
  EXPECT_EQ(r.p.fichero, escrito.string());
  EXPECT_EQ(leer(escrito), sql);
  EXPECT_TRUE(temporales().empty());

  // Broken data: the restore fails and the file there stays whole.
  escribir(copias.ruta() / nombre, "roto");
  Restauracion r2;
  EXPECT_THROW(motor::recuperar_volcado(vid, destino.string(), r2.p, r2.mutex), std::runtime_error);
  EXPECT_EQ(leer(escrito), sql);
  EXPECT_EQ(ficheros_bajo(destino), (std::vector<std::string>{"ventas_2024-05-01_203005.sql"}));
  EXPECT_TRUE(temporales().empty());

  try {
    motor::recuperar_volcado(vid + 1, destino.string(), r2.p, r2.mutex);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Esa copia de la base de datos ya no existe.");
  }
}

}  // namespace
}  // namespace tresol::pruebas
