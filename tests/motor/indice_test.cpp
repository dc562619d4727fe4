// The job index: its exact text, its container as standard xz tools read it,
// its upload through a temporary that never stays, and reading it back.
#include "motor/indice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ayudas.h"
#include "base/db.h"
#include "base/json.h"
#include "base/rutas.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "destinos/carpeta.h"
#include "motor/preparar.h"
#include "motor/recuperar.h"
#include "motor/tipos.h"

namespace fs = std::filesystem;

namespace tresol::pruebas {
namespace {

using motor::EntradaIndice;
using motor::IndiceTrabajo;

// Sample shared by the text and round-trip tests, built from awkward values: non-ASCII names,
// backslashes, an empty origin, a quote and a control byte in a file name, a zero size. The
// 19-digit mtime is odd and far above 2^53, so a pass through a double would change it. producto
// is not set here.
IndiceTrabajo ejemplo() {
  IndiceTrabajo i;
  i.version = "1.2.3";
  i.equipo = "OFICINA-PC";
  i.trabajo = "Música";
  i.origenes = Json::array({"C:\\Users\\Ana", ""});
  i.actualizado = 1700000000.5;
  i.ficheros = {{"C/Users/Ana/Canción.mp3", "C/Users/Ana/Canción.mp3", 812, 1700000000123456789},
                {"a\"b\x01", "a\"b\x01.xz", 0, 5}};
  return i;
}

TEST(Indice, TextoExacto) {
  EXPECT_EQ(motor::texto_indice(ejemplo()),
            "{\"producto\": \"tresol\", \"version\": \"1.2.3\", \"equipo\": \"OFICINA-PC\", "
            "\"trabajo\": \"Música\", \"origenes\": [\"C:\\\\Users\\\\Ana\", \"\"], "
            "\"actualizado\": 1700000000.5, \"ficheros\": [[\"C/Users/Ana/Canción.mp3\", "
            "\"C/Users/Ana/Canción.mp3\", 812, 1700000000123456789], "
            "[\"a\\\"b\\u0001\", \"a\\\"b\\u0001.xz\", 0, 5]]}");

  // The moment always has a fraction, and as many digits as it takes.
  const std::vector<std::pair<double, std::string>> momentos = {
      {1700000000.0, "1700000000.0"}, {1700000000.123456, "1700000000.123456"}, {0.1, "0.1"}};
  // The searched text runs on to the empty file list, so digits left over after the number would
  // fail too: 0.1 must be followed at once by the comma.
  for (const auto& [d, texto] : momentos) {
    IndiceTrabajo i;
    i.actualizado = d;
    EXPECT_NE(motor::texto_indice(i).find("\"actualizado\": " + texto + ", \"ficheros\": []"),
              std::string::npos)
        << texto;
  }
}

TEST(Indice, ElDocumentoSeLeeComoSeEscribio) {
  const IndiceTrabajo i = ejemplo();
  const IndiceTrabajo leido = IndiceTrabajo::desde_json(json_leer(motor::texto_indice(i)));
  // Equality here includes the nanosecond mtime, which must therefore be read as an integer;
  // doubles of that size lie 256 apart.
  EXPECT_EQ(leido.ficheros, i.ficheros);
  EXPECT_EQ(leido.origenes, i.origenes);
  EXPECT_EQ(leido.actualizado, i.actualizado);
  EXPECT_EQ(leido.trabajo, "Música");

  // Documents that are not an index.
  const std::vector<std::string> malos = {
      "[]", "{}", R"({"producto": "tresol"})",
      R"({"producto": "tresol", "version": "1", "equipo": "e", "trabajo": "t", "origenes": [], "actualizado": 1.5, "ficheros": [["a", "a", 1]]})",
      R"({"producto": "tresol", "version": "1", "equipo": "e", "trabajo": "t", "origenes": [], "actualizado": 1.5, "ficheros": [["a", "a", 1.5, 2]]})",
  };
  // All five are well-formed JSON, so what is refused is the shape: an array as root, missing
  // keys, a file row with three values instead of four, and a size of 1.5 where an integer is
  // needed.
  for (const auto& m : malos) EXPECT_THROW(IndiceTrabajo::desde_json(json_leer(m)), std::runtime_error) << m;
}

class IndiceSubido : public ConDatos {
 protected:
  void SetUp() override {
    copias = datos.carpeta() / "copias";
    const int64_t d = nuevo_destino("local", {{"ruta", copias.string()}});
    tid = nuevo_trabajo("Música", d);
    // The column holds JSON text. Once the C++ escapes are gone it reads ["C:\\Users\\Ana"], which
    // is JSON for the single path C:\Users\Ana.
    base::ejecutar("UPDATE trabajos SET origenes=? WHERE id=?", {"[\"C:\\\\Users\\\\Ana\"]", tid});
    // Read after the UPDATE, so that the record given to subir_indice carries the origins.
    t = *base::trabajo(tid);
  }
  // Adds a catalogue row for the fixture's job. tam fills both the source size and the destination
  // size.
  void fila(const std::string& ruta, const std::string& nombre, int64_t tam, int64_t mtime) {
    base::ejecutar(
        "INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
        "VALUES(?,?,?,?,?,?,?)",
        {tid, ruta, tam, mtime, nombre, tam, 1.0});
  }
  // fs::is_empty throws when the folder does not exist, so this can only be asked while the
  // temporary folder is there.
  bool temporal_vacio() const { return fs::is_empty(base::rutas().TEMPORAL); }

  fs::path copias;
  int64_t tid = 0;
  base::FichaTrabajo t;
};

TEST_F(IndiceSubido, SeSubeDesdeElCatalogoYLoLeeCualquierXz) {
  fila("home/ana/Canción.mp3", "home/ana/Canción.mp3", 812, 1700000000123456789);
  fila("home/ana/notas.txt", "home/ana/notas.txt.xz", 4000, 1700000001000000001);
  // A second job with a file of its own, to show that the index takes only the rows of the job it
  // is given. The next insert counts on this job getting the id tid + 1.
  base::ejecutar("INSERT INTO trabajos(nombre, creado) VALUES('otro', 0)");
  base::ejecutar(
      "INSERT INTO ficheros(trabajo_id, ruta, tam, mtime_ns, nombre_destino, tam_destino, copiado) "
      "VALUES(?, 'ajeno', 1, 1, 'ajeno', 1, 1)", {tid + 1});

  destinos::Local destino(Json{{"ruta", copias.string()}});
  const double antes = base::ahora();
  motor::subir_indice(t, destino, "Copias/Música");
  EXPECT_TRUE(temporal_vacio());

  // ruta_de turns the UTF-8 name into a native path, which matters where paths are not UTF-8.
  const fs::path objeto = copias / "Copias" / base::ruta_de("Música") / motor::INDICE;
  const IndiceTrabajo i = motor::leer_indice(objeto);
  // The moment can be had in three ways, from the full read, from the short read of the same
  // object and from what is kept for the job, and all must agree exactly.
  EXPECT_EQ(motor::actualizado_del_indice(objeto), i.actualizado);
  EXPECT_EQ(motor::indice_subido(tid), i.actualizado);
  EXPECT_EQ(i.producto, "tresol");
  EXPECT_EQ(i.version, base::version());
  EXPECT_EQ(i.equipo, base::nombre_equipo());
  EXPECT_EQ(i.trabajo, "Música");
  EXPECT_EQ(i.origenes, Json::array({"C:\\Users\\Ana"}));
  // With the check after it, this brackets the moment between the clock before the upload and the
  // clock now.
  EXPECT_GE(i.actualizado, antes);
  EXPECT_LE(i.actualizado, base::ahora());
  // The whole list is compared, so a row of the other job, a lost nanosecond or another order
  // would fail.
  EXPECT_EQ(i.ficheros,
            (std::vector<EntradaIndice>{
                {"home/ana/Canción.mp3", "home/ana/Canción.mp3", 812, 1700000000123456789},
                {"home/ana/notas.txt", "home/ana/notas.txt.xz", 4000, 1700000001000000001}}));
  // The object's time is that of the upload.
  const auto hora = fs::last_write_time(objeto);
  EXPECT_LT(std::chrono::abs(hora - fs::file_time_type::clock::now()), std::chrono::minutes(1));

#ifdef _WIN32
  // The Linux xz cannot be given a Windows path: the restore's decoder reads it.
  std::string texto;
  // The decoder hands over the text in pieces, so they are appended.
  motor::descomprimir_xz(base::texto_de(objeto), [&texto](const char* d, size_t n) { texto.append(d, n); });
#else
  // The skip leaves the test here, but the checks above have already run and still count.
  if (!existe_programa("xz")) GTEST_SKIP() << "falta el programa xz";
  const fs::path salida = datos.carpeta() / "xz.txt";
  const fs::path lista = datos.carpeta() / "xz-lista.txt";
  {
    // The output goes to a file that is read only once the process has ended; before that it could
    // be incomplete.
    Proceso xz({"xz", "-dc", "--", objeto.string()}, salida);
    ASSERT_TRUE(esperar_hasta([&] { return !xz.vivo(); }));
  }
  {
    Proceso xz({"xz", "--robot", "--list", "--", objeto.string()}, lista);
    ASSERT_TRUE(esperar_hasta([&] { return !xz.vivo(); }));
  }
  const std::string texto = leer(salida);
#endif
  EXPECT_TRUE(texto.starts_with("{\"producto\": \"tresol\", \"version\": ")) << texto;
  EXPECT_NE(texto.find("\"origenes\": [\"C:\\\\Users\\\\Ana\"]"), std::string::npos);
  EXPECT_NE(texto.find("Canción.mp3"), std::string::npos);
  // The three characters close the last row, the list and the document, so a text cut short would
  // not end this way.
  EXPECT_TRUE(texto.ends_with("]]}"));
#ifndef _WIN32
  EXPECT_NE(leer(lista).find("CRC64"), std::string::npos) << leer(lista);
#endif
}

TEST_F(IndiceSubido, SinFicherosLaListaQuedaVacia) {
  destinos::Local destino(Json{{"ruta", copias.string()}});
  motor::subir_indice(t, destino, "C");
  EXPECT_TRUE(motor::leer_indice(copias / "C" / motor::INDICE).ficheros.empty());
}

// A large job's index is compressed on several threads: still one xz stream
// of preset 6 with CRC64, read back whole by our reader and by the xz tool.
TEST_F(IndiceSubido, ElDeUnTrabajoGrandeSeLeeEntero) {
  std::vector<EntradaIndice> filas;
  {
    // One transaction holds the 20000 inserts, and confirmar commits them before the index is
    // built.
    base::Transaccion tx;
    for (int i = 0; i < 20000; ++i) {
      const std::string ruta = "home/ana/carpeta " + std::to_string(i % 97) + "/informe " + std::to_string(i) + ".txt";
      // Two of every three files get a destination name with .xz. For i = 5 the row is "carpeta
      // 5/informe 5.txt", stored with .xz, with size 35 and an mtime ending in 5.
      const std::string nombre = i % 3 ? ruta + ".xz" : ruta;
      fila(ruta, nombre, i * 7, 1700000000000000000 + i);
      filas.push_back({ruta, nombre, i * 7, 1700000000000000000 + i});
    }
    tx.confirmar();
  }
  // Insertion order is not path order: number 97 goes into "carpeta 0" long after "carpeta 1" has
  // begun. The index is expected sorted by path, so the expected rows are sorted too.
  std::sort(filas.begin(), filas.end(), [](const auto& a, const auto& b) { return a.ruta < b.ruta; });
  destinos::Local destino(Json{{"ruta", copias.string()}});
  motor::subir_indice(t, destino, "C");
  const fs::path objeto = copias / "C" / motor::INDICE;
  const IndiceTrabajo i = motor::leer_indice(objeto);
  EXPECT_EQ(i.ficheros, filas);
  EXPECT_EQ(motor::actualizado_del_indice(objeto), i.actualizado);
#ifndef _WIN32
  if (!existe_programa("xz")) GTEST_SKIP() << "falta el programa xz";
  const fs::path salida = datos.carpeta() / "xz.txt";
  const fs::path lista = datos.carpeta() / "xz-lista.txt";
  {
    Proceso xz({"xz", "-dc", "--", objeto.string()}, salida);
    ASSERT_TRUE(esperar_hasta([&] { return !xz.vivo(); }));
  }
  {
    // The doubled -v makes the listing show each block with its filter chain, which the loop below
    // looks at.
    Proceso xz({"xz", "--robot", "--list", "-vv", "--", objeto.string()}, lista);
    ASSERT_TRUE(esperar_hasta([&] { return !xz.vivo(); }));
  }
  EXPECT_EQ(json_leer(leer(salida)).at("ficheros").size(), filas.size());
  // One stream; every block of it LZMA2 with preset 6's dictionary.
  const std::string l = leer(lista);
  int streams = 0;
  int bloques = 0;
  for (size_t p = 0, fin; p < l.size(); p = fin + 1) {
    // find gives npos when the last line has no newline; min turns that into the end of the text,
    // so p then passes the size and the loop ends.
    fin = std::min(l.find('\n', p), l.size());
    const std::string linea = l.substr(p, fin - p);
    if (linea.starts_with("stream\t")) {
      ++streams;
      EXPECT_NE(linea.find("CRC64"), std::string::npos) << linea;
    }
    if (linea.starts_with("block\t")) {
      ++bloques;
      EXPECT_TRUE(linea.ends_with("--lzma2=dict=8MiB")) << linea;
    }
  }
  EXPECT_EQ(streams, 1) << l;
  // How many blocks there are is left open; only their presence and their filters are checked.
  EXPECT_GE(bloques, 1) << l;
#endif
}

// Uploads fail with a message for the user.
class DestinoQueFalla : public destinos::Destino {
 public:
  std::string probar() override { return {}; }
  void cerrar() override {}
  // Becomes true only if the upload was reached while its local file existed, so the test can tell
  // a removed temporary from one that was never made.
  bool intentado = false;

 protected:
  void _subir(const fs::path& local, const std::string&, std::optional<double>) override {
    intentado = fs::exists(local);
    throw destinos::ErrorDestino("No hay sitio en el destino.");
  }
  void _descargar(const std::string&, const fs::path&) override {}
  void _borrar(const std::string&) override {}
};

TEST_F(IndiceSubido, LosFallosLleganSinDejarTemporales) {
  fila("a", "a", 1, 1);
  DestinoQueFalla falla;
  // The destination's own exception must arrive with its type and text unchanged, and the
  // temporary must be gone by then.
  try {
    motor::subir_indice(t, falla, "C");
    ADD_FAILURE() << "la subida no falló";
  } catch (const destinos::ErrorDestino& e) {
    EXPECT_STREQ(e.what(), "No hay sitio en el destino.");
  }
  EXPECT_TRUE(falla.intentado);
  EXPECT_TRUE(temporal_vacio());

  // Without its folder the temporary cannot be created. That is reported as ErrorTemporal, apart
  // from destination errors, and nothing may reach the destination.
  fs::remove_all(base::rutas().TEMPORAL);
  destinos::Local destino(Json{{"ruta", copias.string()}});
  EXPECT_THROW(motor::subir_indice(t, destino, "C"), motor::ErrorTemporal);
  EXPECT_FALSE(fs::exists(copias / "C" / motor::INDICE));
}

TEST_F(IndiceSubido, UnFicheroQueNoEsIndice) {
  const fs::path roto = datos.carpeta() / "roto.xz";
  escribir(roto, "esto no es xz");
  // Content that cannot be decoded gives a runtime_error; a file that cannot be opened is reported
  // as ErrorSO.
  EXPECT_THROW(motor::leer_indice(roto), std::runtime_error);
  EXPECT_THROW(motor::leer_indice(datos.carpeta() / "no-existe.xz"), base::ErrorSO);

  // A valid stream whose text is not an index.
  std::string xz;
  {
    motor::CompresorXz c({6, 8u << 20}, [&](const char* d, size_t n) { xz.append(d, n); });
    c.escribir("[1, 2]", 6);
    // The stream is complete only after terminar, so xz must not be used before this call.
    c.terminar();
  }
  const fs::path otro = datos.carpeta() / "otro.xz";
  escribir(otro, xz);
  EXPECT_THROW(motor::leer_indice(otro), std::runtime_error);
  EXPECT_THROW(motor::actualizado_del_indice(otro), std::runtime_error);
  // Half of the container is a truncated stream, which both readers must refuse rather than return
  // what they got so far.
  escribir(otro, xz.substr(0, xz.size() / 2));
  EXPECT_THROW(motor::leer_indice(otro), std::runtime_error);
  EXPECT_THROW(motor::actualizado_del_indice(otro), std::runtime_error);

  // An index written with its keys in another order is read whole.
  const std::string texto =
      R"({"ficheros": [["a", "a", 1, 2]], "producto": "tresol", "version": "1", "equipo": "E", )"
      R"("trabajo": "T", "origenes": [], "actualizado": 12.5})";
  // The callback appends, so the earlier stream has to go first.
  xz.clear();
  {
    motor::CompresorXz c({6, 8u << 20}, [&](const char* d, size_t n) { xz.append(d, n); });
    c.escribir(texto.data(), texto.size());
    c.terminar();
  }
  escribir(otro, xz);
  // Here the moment comes after the file list, the reverse of what texto_indice writes, so the
  // short reader cannot count on finding it near the start.
  EXPECT_EQ(motor::actualizado_del_indice(otro), 12.5);
}

}  // namespace
}  // namespace tresol::pruebas
