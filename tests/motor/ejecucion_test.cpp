// The life of one run: its row, outcome, incidents, notice and retry hand-off,
// driven with bodies that the tests supply and with real folder destinations.
#include "motor/ejecucion.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "ayudas.h"
#include "comun/comun.h"
#include "destinos/destino.h"
#include "motor/motor.h"
#include "servicios/notificar.h"

namespace tresol::pruebas {
namespace {

using motor::Ejecucion;
using motor::Incidencia;
using motor::Motor;
using motor::Resultado;
using motor::Solo;

// A failure whose message is empty.
class SinTexto : public std::exception {
 public:
  // The table case "fallo sin texto" throws this and expects the run's message to be "SinTexto":
  // with an empty text, the class name without its namespace stands in for it.
  const char* what() const noexcept override { return ""; }
};

// A destination kind put in place of a real one: it reports what it was asked.
struct Vistas {
  // What DestinoFalso answers when asked; the counters below only record the calls.
  bool disponible = true;
  int consultas = 0;  // disponible()
  int pruebas = 0;    // probar()
  int cierres = 0;    // cerrar()
  std::string fallo;  // probar() fails with it when set
};

// The counters live outside the object and are held by reference, because the engine gets the
// destination through a unique_ptr and the test still has to read them after the run. The Vistas
// must therefore outlive every run that uses it.
class DestinoFalso : public destinos::Destino {
 public:
  explicit DestinoFalso(Vistas& v) : v_(v) {}
  std::string probar() override {
    // Counted before the throw, so a test that fails still shows up as one call.
    ++v_.pruebas;
    if (!v_.fallo.empty()) throw destinos::ErrorDestino(v_.fallo, true);
    return "bien";
  }
  void cerrar() override { ++v_.cierres; }
  bool disponible() override {
    ++v_.consultas;
    return v_.disponible;
  }

 protected:
  // The transfers do nothing: the bodies used with this class never move a file, only the calls
  // around the body matter.
  void _subir(const std::filesystem::path&, const std::string&, std::optional<double>) override {}
  void _descargar(const std::string&, const std::filesystem::path&) override {}
  void _borrar(const std::string&) override {}

 private:
  Vistas& v_;
};

// Members are public because the `preparar` steps reach them through a plain EjecucionPrueba&,
// which protected access would refuse from inside a derived test class.
class EjecucionPrueba : public ConDatos {
 public:
  // Also called by hand for each case of EstadoYMensajeDeCadaFinal, so it has to work repeatedly
  // and leave `destino` and `tid` pointing at the new rows.
  void SetUp() override {
    copias = datos.carpeta() / "copias";
    destino = nuevo_destino("local", {{"ruta", copias.string()}});
    tid = nuevo_trabajo("Documentos", destino);
  }

  // An engine whose notices are recorded (or fail) and whose body is `cuerpo`.
  std::unique_ptr<Motor> motor_con(
      std::function<Resultado(Motor&, Ejecucion&, const Solo&)> cuerpo) {
    auto e = entorno_rapido();
    e.espera_reintento = std::chrono::seconds(30);  // hand-offs stay pending
    e.fin_de_copia = [this](const base::FichaTrabajo& t, const motor::FichaEjecucion& f) {
      // Recorded before the possible throw, as "Documentos:ok", so a failing notice leaves its
      // entry too.
      avisos.push_back(t.nombre + ":" + f.estado);
      if (aviso_falla) throw std::runtime_error("sin avisos");
    };
    auto m = std::make_unique<Motor>(e);
    // The wrapper notes the call and the phase before the test's body runs, so `fase_del_cuerpo`
    // holds what the engine had set and not a later change. `cuerpo` is captured by value since
    // the parameter is gone once this function returns; `this` is not owned, so the engine must
    // not outlive the fixture.
    m->usar_cuerpo([this, cuerpo](Motor& mm, const base::FichaTrabajo&,
                                  const base::FichaDestino&, Ejecucion& ej, const Solo& solo) {
      ++llamadas;
      fase_del_cuerpo = ej.copia_progreso().fase;
      return cuerpo(mm, ej, solo);
    });
    return m;
  }

  std::vector<base::Fila> incidencias_de(int64_t ejecucion) {
    // Ordering by id gives the order of insertion, which lets the tests index the result by
    // position.
    return base::filas("SELECT ruta, tipo, detalle FROM incidencias WHERE ejecucion_id=? ORDER BY id",
                       {ejecucion});
  }

  std::filesystem::path copias;
  int64_t destino = 0;
  int64_t tid = 0;
  std::vector<std::string> avisos;
  // Read when the notice is sent, not when the engine is built, so it may be set on either side of
  // motor_con().
  bool aviso_falla = false;
  int llamadas = 0;
  std::string fase_del_cuerpo;
};

// A default Resultado ends the run as "ok" with an empty message.
Resultado bien(Motor&, Ejecucion&, const Solo&) { return {}; }

TEST_F(EjecucionPrueba, UnaCopiaBorradaNoDejaFila) {
  auto m = motor_con(bien);
  // No job has this id: the engine returns nothing, and neither a row, a notice nor a call to the
  // body may follow.
  EXPECT_FALSE(m->ejecutar(tid + 50).has_value());
  EXPECT_FALSE(base::fila("SELECT id FROM ejecuciones"));
  EXPECT_TRUE(avisos.empty());
  EXPECT_EQ(llamadas, 0);
}

TEST_F(EjecucionPrueba, UnaCopiaQueNoSePuedeAnotarSeAvisa) {
  auto lista = std::make_shared<servicios::ListaAvisos>();
  // The list is installed for the whole process, not for this engine, so it has to be taken out
  // again below.
  servicios::usar_lista_avisos(lista);
  // The store refuses the run's row, as on a full disk.
  base::ejecutar("CREATE TRIGGER lleno BEFORE INSERT ON ejecuciones BEGIN "
                 "SELECT RAISE(FAIL, 'database or disk is full'); END");
  auto m = motor_con(bien);
  EXPECT_THROW(m->ejecutar(tid), std::exception);
  // Undone before the checks, because a failing ASSERT leaves the test at once and would skip any
  // cleanup placed after it.
  servicios::usar_lista_avisos(nullptr);
  base::ejecutar("DROP TRIGGER lleno");
  // The row is inserted before the body is called, so a refused insert means that nothing is
  // copied.
  EXPECT_EQ(llamadas, 0);
  const auto a = lista->desde(0).avisos;
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].nivel, "error");
  // The fixed part names the job; the store's own error text must follow the colon, which the next
  // check looks for.
  EXPECT_TRUE(a[0].texto.starts_with("No se ha podido empezar la copia «Documentos»: ")) << a[0].texto;
  EXPECT_NE(a[0].texto.find("database or disk is full"), std::string::npos) << a[0].texto;
}

TEST_F(EjecucionPrueba, UnaCopiaBorradaDuranteLaCopiaNoDejaNadaSuelto) {
  auto m = motor_con([this](Motor&, Ejecucion& e, const Solo&) {
    // What the server does when the user deletes the job.
    base::ejecutar("DELETE FROM ejecuciones WHERE trabajo_id=?", {tid});
    base::ejecutar("DELETE FROM trabajos WHERE id=?", {tid});
    std::lock_guard<std::mutex> g(e.mutex);
    // A file in use would normally leave an incident row and a pending retry. With the run and the
    // job gone, neither may appear, since both would refer to something that no longer exists.
    e.ej.bloqueados = 1;
    e.incidencias.push_back({"/origen/a", "bloqueado", "x"});
    return Resultado{};
  });
  EXPECT_FALSE(m->ejecutar(tid).has_value());
  EXPECT_FALSE(base::fila("SELECT id FROM incidencias"));
  EXPECT_TRUE(avisos.empty());
  EXPECT_EQ(m->reintentos(tid), 0);
}

// One way for a run to end: how the job is prepared, what the body does, and the state and message
// expected in the row.
struct CasoFinal {
  const char* nombre;
  // For "local" and "red" the test also expects exactly one availability query; for other kinds,
  // none.
  const char* falso;  // kind replaced by DestinoFalso, or nullptr
  bool falso_disponible;
  // Zero for the unplugged disk, because an unavailable folder ends the run before probar() is
  // reached.
  int pruebas_del_falso;
  std::string fallo_del_falso;  // its probar() fails with this text
  std::function<void(EjecucionPrueba&)> preparar;  // changes the job or its destination
  std::function<Resultado(Motor&, Ejecucion&, const Solo&)> cuerpo;
  const char* estado;
  std::string mensaje;  // "*" = any non-empty text
  // Also decides the expected cerrar() calls on the fake: one if the body was reached, none if the
  // run stopped earlier.
  bool llega_al_cuerpo;
};

TEST_F(EjecucionPrueba, EstadoYMensajeDeCadaFinal) {
  // The job loses its destination in two ways, by a null reference here and by deleting the
  // destination row below; both must give the same message.
  auto sin_destino = [](EjecucionPrueba& p) {
    base::ejecutar("UPDATE trabajos SET destino_id=NULL WHERE id=?", {p.tid});
  };
  auto destino_borrado = [](EjecucionPrueba& p) {
    base::ejecutar("DELETE FROM destinos WHERE id=?", {p.destino});
  };
  // Returns a step to run later, so the type and configuration are captured by value; the
  // arguments are gone by the time the case is prepared.
  auto con_destino = [](const std::string& tipo, Json config) {
    return [tipo, config](EjecucionPrueba& p) {
      base::ejecutar("UPDATE destinos SET tipo=?, config=? WHERE id=?",
                     {tipo, json_texto(config), p.destino});
    };
  };
  const std::string desenchufado = "/media/ana/USB/copias";
  // The parent of this path is a regular file, so creating the folder must fail whatever the
  // user's permissions are.
  const std::string bajo_un_fichero = (datos.carpeta() / "un-fichero" / "copias").string();
  escribir(datos.carpeta() / "un-fichero", "no es una carpeta");
  auto nada = [](EjecucionPrueba&) {};

  const CasoFinal casos[] = {
      {"bien", nullptr, true, 0, "", nada, bien, "ok", "", true},
      {"avisos del cuerpo", nullptr, true, 0, "", nada,
       [](Motor&, Ejecucion&, const Solo&) {
         return Resultado{"1 ficheros no se han podido copiar", "avisos"};
       },
       "avisos", "1 ficheros no se han podido copiar", true},
      {"sin destino", nullptr, true, 0, "", sin_destino, bien, "error",
       "Esta copia no tiene destino. Edítala y elige uno.", false},
      {"destino borrado", nullptr, true, 0, "", destino_borrado, bien, "error",
       "Esta copia no tiene destino. Edítala y elige uno.", false},
      {"disco desenchufado", "local", false, 0, "", con_destino("local", {{"ruta", desenchufado}}), bien,
       "error", "El destino no está disponible (" + desenchufado + "). ¿Está conectado el disco?",
       false},
      {"carpeta de red presente", "red", true, 1, "", con_destino("red", {{"ruta", "/mnt/nas"}}), bien,
       "ok", "", true},
      {"carpeta que no se puede crear", nullptr, true, 0, "",
       con_destino("red", {{"ruta", bajo_un_fichero}}), bien, "error", "*", false},
      {"carpeta sin ruta", nullptr, true, 0, "", con_destino("local", Json::object()), bien, "error",
       "Falta la carpeta de destino.", false},
      {"tipo desconocido", nullptr, true, 0, "", con_destino("cinta", Json::object()), bien, "error",
       "Tipo de destino desconocido: cinta", false},
      // Every kind is tested before the copy; availability is a folder's only.
      {"ftp probado", "ftp", false, 1, "", con_destino("ftp", {{"servidor", "127.0.0.1"}}), bien, "ok",
       "", true},
      {"ftp que no responde", "ftp", true, 1, "No se ha podido conectar al FTP: apagado",
       con_destino("ftp", {{"servidor", "127.0.0.1"}}), bien, "error",
       "No se ha podido conectar al FTP: apagado", false},
      {"azure con la clave mal", "azure", true, 1, "Azure: el servidor respondió 403 Forbidden.",
       con_destino("azure", Json::object()), bien, "error", "Azure: el servidor respondió 403 Forbidden.",
       false},
      {"google drive probado", "gdrive", true, 1, "", con_destino("gdrive", Json::object()), bien, "ok",
       "", true},
      {"copia de bases de datos con el servidor caído", "ftp", true, 1,
       "No se ha podido conectar al FTP: apagado",
       [con_destino](EjecucionPrueba& p) {
         // The first call builds the step and the second applies it to this fixture; then the
         // job's type changes, showing that a "bd" job also has its destination tested before the
         // body.
         con_destino("ftp", {{"servidor", "127.0.0.1"}})(p);
         base::ejecutar("UPDATE trabajos SET tipo='bd' WHERE id=?", {p.tid});
       },
       bien, "error", "No se ha podido conectar al FTP: apagado", false},
      {"cancelada", nullptr, true, 0, "", nada,
       [](Motor&, Ejecucion&, const Solo&) -> Resultado { throw motor::Cancelado(); }, "cancelada",
       "Copia cancelada.", true},
      {"fallo del cuerpo", nullptr, true, 0, "", nada,
       [](Motor&, Ejecucion&, const Solo&) -> Resultado {
         // The exception's text becomes the run's message unchanged.
         throw std::runtime_error("No se encuentra ninguna de las carpetas de origen: /x");
       },
       "error", "No se encuentra ninguna de las carpetas de origen: /x", true},
      {"fallo sin texto", nullptr, true, 0, "", nada,
       [](Motor&, Ejecucion&, const Solo&) -> Resultado { throw SinTexto(); }, "error", "SinTexto",
       true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Rows from the previous case go first. SetUp() then creates a new destination and job, and
    // must run before `preparar`, which updates rows by the new ids.
    base::ejecutar("DELETE FROM destinos");
    base::ejecutar("DELETE FROM trabajos");
    SetUp();
    c.preparar(*this);
    avisos.clear();
    llamadas = 0;
    // Declared before the engine, so it is destroyed after it and the fake's reference stays valid
    // throughout.
    Vistas vistas;
    vistas.disponible = c.falso_disponible;
    vistas.fallo = c.fallo_del_falso;
    if (c.falso) {
      // Replaces the maker for this kind in a registry shared by the process. It holds `vistas` by
      // reference, so it must not stay registered past this iteration.
      destinos::registrar(c.falso, [&vistas](const Json&, std::optional<int64_t>) {
        return std::make_unique<DestinoFalso>(vistas);
      });
    }
    auto m = motor_con(c.cuerpo);
    testing::internal::CaptureStderr();
    auto final = m->ejecutar(tid, "programada");
    testing::internal::GetCapturedStderr();
    if (c.falso) {
      // An empty maker withdraws the fake, and the later "local" and "red" cases get the real
      // folder kind again. Done before the checks so that an early exit cannot leave a dangling
      // reference behind.
      destinos::registrar(c.falso, {});
      const bool carpeta = std::string(c.falso) == "local" || std::string(c.falso) == "red";
      // This is why "ftp probado" ends "ok" although its fake says it is unavailable: the question
      // is never put to an FTP destination.
      EXPECT_EQ(vistas.consultas, carpeta ? 1 : 0);
      EXPECT_EQ(vistas.pruebas, c.pruebas_del_falso);
      EXPECT_EQ(vistas.cierres, c.llega_al_cuerpo ? 1 : 0);
    }
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->estado, c.estado);
    if (c.mensaje == "*")
      EXPECT_FALSE(final->mensaje.empty());
    else
      EXPECT_EQ(final->mensaje, c.mensaje);
    EXPECT_EQ(llamadas, c.llega_al_cuerpo ? 1 : 0);
    if (c.llega_al_cuerpo) {
      // Set by the engine before it calls the body, and still in place when the body starts.
      EXPECT_EQ(fase_del_cuerpo, "Conectando con el destino");
    }
    EXPECT_EQ(final->motivo, "programada");
    EXPECT_TRUE(final->fin.has_value());
    // The stored row is the one returned, and every kept run is announced.
    auto fila = base::fila("SELECT * FROM ejecuciones WHERE id=?", {final->id});
    ASSERT_TRUE(fila);
    // Compares whole records, so a field changed in the returned record but not saved, or the
    // reverse, is caught without listing it here.
    EXPECT_EQ(motor::FichaEjecucion::desde_fila(*fila), *final);
    EXPECT_EQ(avisos, std::vector<std::string>{"Documentos:" + std::string(c.estado)});
  }
}

TEST_F(EjecucionPrueba, UnaCarpetaPresenteSeCreaYSePrueba) {
  auto m = motor_con(bien);
  auto final = m->ejecutar(tid);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->estado, "ok");
  // The body does nothing, so the folder comes from the engine's preparation of the real
  // destination.
  EXPECT_TRUE(std::filesystem::is_directory(copias));
}

TEST_F(EjecucionPrueba, FilaEIncidenciasDeUnaCopiaConUnFicheroFallido) {
  auto m = motor_con([](Motor& mm, Ejecucion& e, const Solo&) {
    // The run is already visible through the engine while its body is working.
    EXPECT_TRUE(mm.progreso().has_value());
    std::lock_guard<std::mutex> g(e.mutex);
    e.ej.revisados = 3;
    e.ej.copiados = 2;
    e.ej.errores = 1;
    e.ej.bytes_origen = 3000;
    e.ej.bytes_destino = 1200;
    e.incidencias.push_back({"/origen/b.txt", "error", "Permiso denegado"});
    // The row takes the counters, not what the progress record last showed.
    e.prog.contadores.copiados = 1;
    return Resultado{"1 ficheros no se han podido copiar", "avisos"};
  });
  auto final = m->ejecutar(tid);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->estado, "avisos");
  EXPECT_EQ(final->contadores.revisados, 3);
  EXPECT_EQ(final->contadores.copiados, 2);
  EXPECT_EQ(final->contadores.errores, 1);
  EXPECT_EQ(final->contadores.bytes_origen, 3000);
  EXPECT_EQ(final->contadores.bytes_destino, 1200);
  auto inc = incidencias_de(final->id);
  ASSERT_EQ(inc.size(), 1u);
  EXPECT_EQ(inc[0]["ruta"], "/origen/b.txt");
  EXPECT_EQ(inc[0]["tipo"], "error");
  EXPECT_EQ(inc[0]["detalle"], "Permiso denegado");
  EXPECT_EQ(m->reintentos(tid), 0);  // nothing was in use
}

TEST_F(EjecucionPrueba, SeGuardanLasPrimeras2000IncidenciasYSeReintentanTodas) {
  std::string largo;
  for (int i = 0; i < 300; ++i) largo += "ñx";  // 600 characters, 900 bytes
  auto m = motor_con([&](Motor&, Ejecucion& e, const Solo&) {
    std::lock_guard<std::mutex> g(e.mutex);
    e.incidencias.push_back({"/origen/largo", "error", largo});
    // Together with "largo" at index 0, numbers 1 to 1999 fill the 2000 rows exactly; the two
    // entries pushed next fall past the limit.
    for (int i = 1; i < 2000; ++i) e.incidencias.push_back({"/origen/" + std::to_string(i), "bloqueado", "x"});
    e.incidencias.push_back({"/origen/ultimo", "cambiando", "x"});
    e.incidencias.push_back({"/origen/error", "error", "x"});
    // 1999 "bloqueado" plus one "cambiando" count as in use; "largo" and "error" are the two
    // errors.
    e.ej.bloqueados = 2000;
    e.ej.errores = 2;
    return Resultado{"2 ficheros no se han podido copiar", "error"};
  });
  auto final = m->ejecutar(tid);
  ASSERT_TRUE(final);
  auto inc = incidencias_de(final->id);
  ASSERT_EQ(inc.size(), 2000u);
  // 250 pairs of "ñx" are 500 characters, and at 3 bytes a pair that is 750 bytes. A limit counted
  // in bytes would give a shorter text.
  EXPECT_EQ(inc[0]["detalle"], largo.substr(0, 750));  // 500 characters
  EXPECT_EQ(inc[1999]["ruta"], "/origen/1999");
  // An "error" run with files in use still hands them to the retry.
  EXPECT_EQ(m->reintentos(tid), 1);
}

TEST(Incidencias, RutasEnUsoYCorteDeTextos) {
  std::vector<Incidencia> inc = {{"/a", "bloqueado", ""}, {"/b", "error", ""}, {"/c", "cambiando", ""},
                                 {"/a", "bloqueado", ""}};
  // Only "bloqueado" and "cambiando" count as in use. Order is kept and duplicates are not merged,
  // hence "/a" twice.
  EXPECT_EQ(motor::rutas_en_uso(inc), (std::vector<std::string>{"/a", "/c", "/a"}));
  // Two characters are three bytes here; cutting at two bytes would split the "ñ" and leave
  // invalid UTF-8.
  EXPECT_EQ(motor::cortar_caracteres("añb", 2), "añ");
  EXPECT_EQ(motor::cortar_caracteres("añb", 3), "añb");
  EXPECT_EQ(motor::cortar_caracteres("", 0), "");
  EXPECT_EQ(motor::cortar_caracteres("€€", 1), "€");
}

struct CasoTiempoReal {
  const char* motivo;
  const char* estado;
  int64_t copiados;
  bool queda_fila;
};

// The row goes only when three things meet: the reason is "tiempo_real", the state is "ok" and
// nothing was copied. Each case after the first changes one of them and keeps its row.
TEST_F(EjecucionPrueba, UnaPasadaEnTiempoRealSinCopiasNoDejaRastro) {
  const CasoTiempoReal casos[] = {
      {"tiempo_real", "ok", 0, false},
      {"tiempo_real", "ok", 1, true},
      {"tiempo_real", "avisos", 0, true},
      {"tiempo_real", "error", 0, true},
      {"manual", "ok", 0, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.motivo) + " " + c.estado + " " + std::to_string(c.copiados));
    avisos.clear();
    auto m = motor_con([&](Motor&, Ejecucion& e, const Solo&) {
      std::lock_guard<std::mutex> g(e.mutex);
      e.ej.copiados = c.copiados;
      // A deletion and an incident are present in every case, so the first one shows that neither
      // is enough to keep the row.
      e.ej.borrados = 1;
      e.incidencias.push_back({"C/x", "error", "No se ha podido borrar del destino: no"});
      // Comparing with a std::string compares the text; two const char* would compare addresses.
      return Resultado{c.estado == std::string("ok") ? "" : "algo", c.estado};
    });
    auto final = m->ejecutar(tid, c.motivo, std::vector<std::string>{"/origen/a"});
    ASSERT_TRUE(final);  // the final row is returned even when it is deleted
    EXPECT_EQ(final->estado, c.estado);
    const bool hay_fila = base::fila("SELECT id FROM ejecuciones WHERE id=?", {final->id}).has_value();
    EXPECT_EQ(hay_fila, c.queda_fila);
    // The incidents follow the row: none may remain for a run that was dropped.
    EXPECT_EQ(incidencias_de(final->id).size(), c.queda_fila ? 1u : 0u);
    EXPECT_EQ(avisos.size(), c.queda_fila ? 1u : 0u);
  }
}

struct CasoReintento {
  const char* nombre;
  bool cancelada;
  bool aviso_falla;
  int64_t bloqueados;
  int64_t reintentos;
};

// Each case builds its own engine, so the retry count starts from zero even though the job is the
// same.
TEST_F(EjecucionPrueba, EntregaDeLosFicherosEnUsoAlReintento) {
  const CasoReintento casos[] = {
      {"en uso", false, false, 1, 1},
      {"el aviso falla", false, true, 1, 1},
      {"cancelada", true, false, 1, 0},
      {"nada en uso", false, false, 0, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    aviso_falla = c.aviso_falla;
    auto m = motor_con([&](Motor&, Ejecucion& e, const Solo&) -> Resultado {
      {
        std::lock_guard<std::mutex> g(e.mutex);
        e.ej.bloqueados = c.bloqueados;
        if (c.bloqueados) e.incidencias.push_back({"/origen/abierto.pst", "bloqueado", "x"});
      }
      // The file in use is already recorded, so the zero retries expected here come from the
      // cancellation and not from an empty list.
      if (c.cancelada) throw motor::Cancelado();
      return Resultado{"", "avisos"};
    });
    testing::internal::CaptureStderr();
    auto final = m->ejecutar(tid);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(final);
    // A notice that throws must not stop the hand-off: "el aviso falla" expects the same single
    // retry as "en uso".
    EXPECT_EQ(m->reintentos(tid), c.reintentos);
    if (c.aviso_falla) {
      // The notice's exception ends up on stderr instead of escaping from ejecutar().
      EXPECT_NE(err.find("sin avisos"), std::string::npos);
    }
  }
}

TEST_F(EjecucionPrueba, ElProgresoSePublicaDuranteLaCopia) {
  motor::ProgresoEjecucion visto;
  auto m = motor_con([&](Motor& mm, Ejecucion& e, const Solo&) {
    {
      std::lock_guard<std::mutex> g(e.mutex);
      e.prog.fase = "Copiando";
      e.prog.total = 7;
      // Set in the run's counters and not in the progress record; publicar_contadores() has to
      // carry the 4 across for the check below to pass.
      e.ej.copiados = 4;
    }
    e.publicar_contadores();
    // Copied out during the run, because the checks come after ejecutar() has returned. The inner
    // block has released the mutex by this point.
    visto = *mm.progreso();
    return Resultado{};
  });
  auto final = m->ejecutar(tid, "usb");
  ASSERT_TRUE(final);
  EXPECT_EQ(visto.trabajo_id, tid);
  EXPECT_EQ(visto.nombre, "Documentos");
  // The row's id is known while the body runs, since the row is created first.
  EXPECT_EQ(visto.ejecucion_id, final->id);
  EXPECT_EQ(visto.motivo, "usb");
  EXPECT_EQ(visto.fase, "Copiando");
  EXPECT_EQ(visto.contadores.copiados, 4);
  EXPECT_GE(visto.inicio, final->inicio);
  auto j = visto.a_json();
  std::vector<std::string> claves;
  for (auto it = j.begin(); it != j.end(); ++it) claves.push_back(it.key());
  // Checks the order as well as the names; the list is not alphabetical, so the Json type has to
  // keep insertion order.
  EXPECT_EQ(claves, (std::vector<std::string>{
                        "trabajo_id", "nombre", "ejecucion_id", "fase", "fichero", "inicio", "motivo",
                        "total", "hechos", "bytes_total", "bytes_hechos", "revisados", "copiados",
                        "omitidos", "bloqueados", "errores", "borrados", "bytes_origen",
                        "bytes_destino"}));
}

}  // namespace
}  // namespace tresol::pruebas
