// Settings without secrets, start with the system, and the news of a new
// version: the rules in this process, then the routes of the real program.
#include "server/ajustes.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/ajustes.h"
#include "base/db.h"
#include "base/rutas.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "base/texto_ruta.h"
#include "comun/comun.h"
#include "server/cliente.h"
#include "server/errores.h"
#include "server/programa.h"
#include "servicios/notificar.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tresol;
using namespace tresol::pruebas;
using namespace tresol::server;

namespace {

// Reads the row itself, so a test can tell a setting that has no row (nullopt) from one stored as
// a JSON null or an empty string. The column holds JSON text, which is why it is parsed here.
std::optional<Json> guardado(const std::string& clave) {
  const auto f = base::fila("SELECT valor FROM ajustes WHERE clave=?", {clave});
  if (!f) return std::nullopt;
  return json_leer((*f)["valor"].get<std::string>());
}

// A data folder and store of the test, and the autostart folder under it.
class Ajustes : public ConDatos {
 protected:
#ifndef _WIN32
  // The base class is built first, so its data folder already exists here. The old value is copied
  // into a string because the pointer from getenv may stop being valid once setenv changes the
  // variable.
  Ajustes() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x) anterior_ = x;
    ::setenv("XDG_CONFIG_HOME", (datos.carpeta() / "config").c_str(), 1);
  }
  // The environment belongs to the whole process, so a later test would otherwise look for its
  // configuration under this test's folder.
  ~Ajustes() override {
    if (anterior_) ::setenv("XDG_CONFIG_HOME", anterior_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
#endif
  fs::path entrada() const { return datos.carpeta() / "config" / "autostart" / "tresol.desktop"; }

 private:
  // Empty optional: the variable was not set at all, which is restored with unsetenv and not with
  // an empty value.
  std::optional<std::string> anterior_;
};

// The form is filtered by key: an unknown name is dropped, and so is version_conocida, a setting
// the program keeps for itself. Values of accepted keys are not checked against a type, except the
// password.
TEST_F(Ajustes, GuardaSoloAjustesYLaClaveProtegida) {
  const Json r = guardar_ajustes({{"desconocida", 1},
                                  {"version_conocida", "9.9"},
                                  {"smtp_servidor", "smtp.ejemplo.es"},
                                  {"smtp_clave", "secreto ñ"},
                                  {"hilos_red", "muchos"}});
  // The password is masked in the reply; the separate flag is how a caller learns that one is
  // stored.
  EXPECT_EQ(r["smtp_clave"], "");
  EXPECT_EQ(r["smtp_clave_guardada"], true);
  EXPECT_EQ(r["inicio_windows"], false);
  EXPECT_EQ(r["smtp_servidor"], "smtp.ejemplo.es");
  EXPECT_EQ(r["hilos_red"], "muchos");  // stored as it came
  EXPECT_FALSE(r.contains("desconocida"));
  // The secret keys come last, the password's in its place.
  std::vector<std::string> claves;
  // This relies on Json keeping insertion order. Sorted by name, inicio_windows would come before
  // the smtp keys and could not be last.
  for (const auto& [k, v] : r.items()) claves.push_back(k);
  ASSERT_GE(claves.size(), 3u);
  EXPECT_EQ(claves[claves.size() - 2], "smtp_clave_guardada");
  EXPECT_EQ(claves.back(), "inicio_windows");
  EXPECT_EQ(claves[8], "smtp_clave");

  EXPECT_FALSE(guardado("desconocida"));
  EXPECT_FALSE(guardado("version_conocida"));
  const std::string protegida = guardado("smtp_clave")->get<std::string>();
  // rfind with position 0 can match just at the start, so this is a "starts with" check. The
  // prefix tells which protection was applied on this platform.
  EXPECT_EQ(protegida.rfind(base::ES_WINDOWS ? "dpapi:" : "aesgcm:", 0), 0u) << protegida;
  EXPECT_EQ(base::descifrar(protegida), "secreto ñ");
  // The reply to a save must be the same view that a later read gives, the mask and the flag
  // included.
  EXPECT_EQ(ajustes_publicos(), r);

  // Left empty in any way, the stored password stays.
  for (const Json& vacia : {Json(""), Json(nullptr), Json(false), Json(0)}) {
    SCOPED_TRACE(vacia.dump());
    const Json s = guardar_ajustes({{"smtp_clave", vacia}, {"smtp_usuario", "ana"}});
    EXPECT_EQ(s["smtp_clave"], "");
    EXPECT_EQ(s["smtp_clave_guardada"], true);
    // The protected text is compared, not the decrypted one: the row must be left as it was, even
    // though another setting in the same call is saved.
    EXPECT_EQ(guardado("smtp_clave")->get<std::string>(), protegida);
  }
}

// A save is all or nothing. The server name travels in the same call as the bad password, so the
// password has to be refused before anything is written for good. The number 1234 is an error,
// while 0 in the test above counts as left empty.
TEST_F(Ajustes, UnaClaveQueNoEsTextoNoGuardaNada) {
  guardar_ajustes({{"smtp_servidor", "uno"}});
  try {
    guardar_ajustes({{"smtp_servidor", "otro"}, {"smtp_clave", 1234}});
    FAIL() << "aceptó una contraseña numérica";
  } catch (const ErrorApi& e) {
    EXPECT_EQ(e.codigo(), 400);
  }
  EXPECT_EQ(base::ajuste("smtp_servidor"), "uno");
  EXPECT_EQ(ajustes_publicos()["smtp_clave_guardada"], false);
}

#ifdef _WIN32
// A key of the test's own under the current user, removed with all it holds.
class ClaveDePrueba {
 public:
  // The process id in the name keeps two test runs at the same time from sharing a key.
  ClaveDePrueba() : base_("Software\\TresolPruebas\\" + std::to_string(GetCurrentProcessId())) {}
  ~ClaveDePrueba() { RegDeleteTreeW(HKEY_CURRENT_USER, base::ancho(base_).c_str()); }
  std::string run() const { return base_ + "\\Run"; }
  // The value's type and text; nullopt when it is missing.
  std::optional<std::pair<DWORD, std::string>> valor(const std::string& nombre) const {
    // Room for 1024 wide characters; a longer value makes the call fail and reads as missing.
    wchar_t datos[1024];
    DWORD tipo = 0, tam = sizeof datos;
    // RRF_NOEXPAND leaves environment variables in the text as written, so the test sees exactly
    // what was stored; RRF_RT_ANY accepts whichever type is there and reports it in tipo.
    if (RegGetValueW(HKEY_CURRENT_USER, base::ancho(run()).c_str(), base::ancho(nombre).c_str(),
                     RRF_RT_ANY | RRF_NOEXPAND, &tipo, datos, &tam) != ERROR_SUCCESS)
      return std::nullopt;
    // The size comes back in bytes and counts the closing null. For "uno" it is 8 bytes: 8 / 2 - 1
    // = 3 characters. An empty string gives 2 / 2 - 1 = 0.
    return std::pair{tipo, base::estrecho(std::wstring_view(datos, tam / sizeof(wchar_t) - 1))};
  }

 private:
  std::string base_;
};

// The first argument chooses the action: nullopt asks, true writes, false removes. The result is
// the state after the call, so a query following a write gives true and a removal gives false.
TEST_F(Ajustes, ElValorDeArranqueConWindowsSeEscribeSeBorraYSeLee) {
  const std::string orden = orden_inicio(base::ruta_de("C:\\Program Files\\Tresol"));
  // The folder has a space in its name, so the quotes are what separates the program from its
  // switch.
  EXPECT_EQ(orden, "\"C:\\Program Files\\Tresol\\Tresol.exe\" /segundoplano");
  ClaveDePrueba k;
  EXPECT_FALSE(inicio_con_sistema(std::nullopt, k.run(), VALOR_RUN, ""));
  EXPECT_FALSE(inicio_con_sistema(false, k.run(), VALOR_RUN, ""));  // nothing to remove: no error
  EXPECT_TRUE(inicio_con_sistema(true, k.run(), VALOR_RUN, "uno"));
  EXPECT_TRUE(inicio_con_sistema(true, k.run(), VALOR_RUN, orden));
  EXPECT_EQ(k.valor(VALOR_RUN), std::pair(static_cast<DWORD>(REG_SZ), orden));
  EXPECT_TRUE(inicio_con_sistema(std::nullopt, k.run(), VALOR_RUN, ""));
  EXPECT_FALSE(inicio_con_sistema(false, k.run(), VALOR_RUN, ""));
  EXPECT_EQ(k.valor(VALOR_RUN), std::nullopt);
  // Whatever the value holds, it is there.
  EXPECT_TRUE(inicio_con_sistema(true, k.run(), "Otro ñ", ""));
  EXPECT_EQ(k.valor("Otro ñ"), std::pair(static_cast<DWORD>(REG_SZ), std::string()));
  EXPECT_FALSE(inicio_con_sistema(std::nullopt, k.run(), VALOR_RUN, ""));
}
#else
// Two layers of escaping meet in Exec. Quoting puts a backslash before a quote, a dollar, a
// backquote or a backslash; then the file format doubles every backslash. So a quote ends up as
// two backslashes and the quote, and a single backslash ends up as four. A percent sign is doubled
// because a lone one starts a field code. The C++ literal doubles the backslashes once more.
TEST_F(Ajustes, EntradaDeArranqueConElSistema) {
  const std::string texto = entrada_inicio("/opt/mi \"tresol\"/$x`y\\z%/tresol", fs::path("/datos con blanco"));
  EXPECT_EQ(texto,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tresol\n"
            "Comment=Copias de seguridad de Tresol en segundo plano\n"
            "Exec=\"/usr/bin/env\" \"TRESOL_SIN_NAVEGADOR=1\" \"TRESOL_DATOS=/datos con blanco\" "
            "\"/opt/mi \\\\\"tresol\\\\\"/\\\\$x\\\\`y\\\\\\\\z%%/tresol\"\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  // With no data folder given, the variable is left out altogether and not written empty, so the
  // program started this way picks its own folder.
  EXPECT_EQ(entrada_inicio("/usr/bin/tresol", std::nullopt).find("TRESOL_DATOS"), std::string::npos);
  // A line break would end the entry's value.
  EXPECT_THROW(entrada_inicio("/opt/a\nb/tresol", std::nullopt), base::ErrorSO);
}

// The same three actions as a query, a write and a removal, here on a file. The autostart folder
// does not exist at first, so the first write has to create it.
TEST_F(Ajustes, ArranqueConElSistemaSeEscribeSeBorraYSeLee) {
  const fs::path f = entrada();
  // Holds because the fixture points XDG_CONFIG_HOME at its own config folder; the user's real
  // autostart entry is not touched.
  EXPECT_EQ(fichero_inicio(), f);
  EXPECT_FALSE(inicio_con_sistema(std::nullopt, f, "x"));
  EXPECT_FALSE(inicio_con_sistema(false, f, ""));  // nothing to remove: no error
  EXPECT_TRUE(inicio_con_sistema(true, f, "uno\n"));
  // A second write must replace the entry whole, not append to it or refuse because the file
  // exists.
  EXPECT_TRUE(inicio_con_sistema(true, f, "dos\n"));
  EXPECT_EQ(leer(f), "dos\n");
  size_t n = 0;
  for ([[maybe_unused]] const auto& x : fs::directory_iterator(f.parent_path())) ++n;
  EXPECT_EQ(n, 1u);  // no temporary left beside it
  EXPECT_TRUE(inicio_con_sistema(std::nullopt, f, ""));
  EXPECT_FALSE(inicio_con_sistema(false, f, ""));
  EXPECT_FALSE(fs::exists(f));

  // What the settings show follows the entry.
  EXPECT_TRUE(_inicio_windows(true));
  EXPECT_EQ(ajustes_publicos()["inicio_windows"], true);
  EXPECT_NE(leer(f).find("Exec="), std::string::npos);
  EXPECT_FALSE(_inicio_windows(false));

  // A file where the folder should be: the failure says what it was about.
  const fs::path otra = datos.carpeta() / "bloqueada" / "autostart" / "tresol.desktop";
  escribir(otra.parent_path(), "no soy una carpeta");
  try {
    inicio_con_sistema(true, otra, "x");
    FAIL() << "escribió dentro de un fichero";
  } catch (const base::ErrorSO& e) {
    EXPECT_NE(std::string(e.what()).find("arranque con el sistema"), std::string::npos) << e.what();
  }
}
#endif

// The news step with its neighbours replaced: the feed answers `publicada`
// (or fails), and the background task runs at once on this thread.
class Novedades : public Ajustes {
 protected:
  // The list of notices is shared by the whole process, so the fixture installs its own. Both
  // lambdas capture this and read the members at call time, which lets a test change publicada
  // after construction.
  Novedades() {
    servicios::usar_lista_avisos(lista);
    entorno.comprobar = [this] {
      ++consultas;
      if (!publicada) throw std::runtime_error("sin conexión");
      return *publicada;
    };
    // Running the task before returning means that its effects can be checked right after the
    // step, without waiting.
    entorno.en_segundo_plano = [this](std::function<void()> tarea) {
      ++tareas;
      tarea();
    };
  }
  // Takes the test's list out of the process-wide slot, so that notices of later tests do not land
  // in it.
  ~Novedades() override { servicios::usar_lista_avisos(nullptr); }

  fs::path fichero() const { return base::rutas().DATOS / "novedades.json"; }

  std::shared_ptr<servicios::ListaAvisos> lista = std::make_shared<servicios::ListaAvisos>();
  EntornoNovedades entorno;
  // Empty stands for a server that cannot be reached: the check throws instead of answering.
  std::optional<Json> publicada;
  int consultas = 0;
  // Tells whether the step went to look for notes: it stays at 0 when the news file already had
  // them or there was no news to give.
  int tareas = 0;
  const std::string actual = base::version();
};

TEST_F(Novedades, CadaArranqueSegunLaVersionYElFichero) {
  struct Caso {
    const char* nombre;
    std::optional<std::string> conocida;
    bool bienvenida;
    std::optional<std::string> fichero;  // novedades.json; "{actual}" is replaced
    bool publica;                        // the feed answers with notes of `actual`
    // Expected:
    std::optional<Json> novedades;  // stored news (nullopt: none)
    bool queda_fichero;
    int tareas;
    bool aviso;
  };
  // With no known version, bienvenida_vista decides: unset means a new installation and no news,
  // set means an update from an unknown version, so "de" is empty. A file for the running version
  // supplies the notes and is removed, with no request. One for another version is removed as
  // well, but the notes are asked for. One that cannot be parsed stays on disk. When the known
  // version is already the running one, nothing happens and the file is not consumed.
  const std::vector<Caso> casos = {
      {"instalación nueva", std::nullopt, false, R"({"version": "{actual}", "notas": "x"})", true,
       std::nullopt, true, 0, false},
      {"instalación nueva ya bienvenida", std::nullopt, true, std::nullopt, false,
       Json{{"version", "{actual}"}, {"de", ""}, {"notas", ""}}, false, 1, true},
      {"actualizada con sus notas", "0.0.1", false, R"({"version": "{actual}", "notas": "Mejoras", "de": "0.0.1"})",
       true, Json{{"version", "{actual}"}, {"de", "0.0.1"}, {"notas", "Mejoras"}}, false, 0, true},
      {"fichero de otra versión", "0.0.1", false, R"({"version": "7.7.7", "notas": "Otras"})", true,
       Json{{"version", "{actual}"}, {"de", "0.0.1"}, {"notas", "Del servidor"}}, false, 1, true},
      {"fichero que no es JSON", "0.0.1", false, "{no es json", false,
       Json{{"version", "{actual}"}, {"de", "0.0.1"}, {"notas", ""}}, true, 1, true},
      {"segundo arranque", "{actual}", true, R"({"version": "{actual}", "notas": "x"})", true, std::nullopt, true,
       0, false},
  };
  auto poner = [this](std::string s) {
    // The 8 is the length of "{actual}". The loop ends because the version put in its place does
    // not contain the mark again.
    for (size_t p; (p = s.find("{actual}")) != std::string::npos;) s.replace(p, 8, actual);
    return s;
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::ejecutar("DELETE FROM ajustes");
    std::error_code ec;
    fs::remove(fichero(), ec);
    // A fresh list for this case: the notices of the previous one would otherwise add to the count
    // checked below. lista is reassigned, so it has to be installed again.
    lista = std::make_shared<servicios::ListaAvisos>();
    servicios::usar_lista_avisos(lista);
    tareas = consultas = 0;
    // No value leaves the row missing, which is how a store without a remembered version looks.
    if (c.conocida) base::guardar_ajuste("version_conocida", poner(*c.conocida));
    base::guardar_ajuste("bienvenida_vista", c.bienvenida);
    if (c.fichero) escribir(fichero(), poner(*c.fichero));
    publicada = c.publica ? std::optional<Json>(Json{{"actual", actual}, {"ultima", actual}, {"notas", "Del servidor"}})
                          : std::nullopt;

    _version_nueva(entorno);

    // Holds in all the cases, a new installation included; it is what makes the next start count
    // as a repeated one.
    EXPECT_EQ(base::ajuste("version_conocida"), actual);
    if (c.novedades) {
      // The expected news carry the placeholder too, so they go through text, are filled in and
      // parsed again before comparing.
      EXPECT_EQ(base::ajuste("novedades_pendientes"), json_leer(poner(c.novedades->dump())));
    } else {
      EXPECT_FALSE(guardado("novedades_pendientes"));
    }
    EXPECT_EQ(fs::exists(fichero()), c.queda_fichero);
    EXPECT_EQ(tareas, c.tareas);
    const auto avisos = lista->desde(0).avisos;
    if (c.aviso) {
      ASSERT_EQ(avisos.size(), 1u);
      EXPECT_EQ(avisos[0].titulo, "Tresol se ha actualizado");
      EXPECT_EQ(avisos[0].texto, "Ya tienes la versión " + actual + ".");
      EXPECT_EQ(avisos[0].nivel, "ok");
      EXPECT_TRUE(avisos[0].forzar);
    } else {
      EXPECT_TRUE(avisos.empty());
    }
  }
}

// Valid JSON of the wrong shape is an error, unlike text that is not JSON, which the step
// tolerates. The version has to be stored before the file is used: the next start then finds it
// already known and does not fail again.
TEST_F(Novedades, UnFicheroQueNoEsUnObjetoHaceFallarElPaso) {
  base::guardar_ajuste("version_conocida", "0.0.1");
  escribir(fichero(), "[1, 2]");
  EXPECT_THROW(_version_nueva(entorno), std::runtime_error);
  // The new version is remembered all the same; nothing else happened.
  EXPECT_EQ(base::ajuste("version_conocida"), actual);
  EXPECT_FALSE(guardado("novedades_pendientes"));
  EXPECT_TRUE(lista->desde(0).avisos.empty());
  EXPECT_TRUE(fs::exists(fichero()));
}

// Notes from the server are merged when three things hold: the pending news exist, their notes are
// empty and the server's latest version is the one asked for. Otherwise the stored value stays as
// it was.
TEST_F(Novedades, LasNotasDelServidorSoloCompletanLasNovedadesSinNotas) {
  const Json sin_notas = {{"version", actual}, {"de", "0.0.1"}, {"notas", ""}};
  struct Caso {
    const char* nombre;
    Json guardadas;
    std::optional<Json> publicada;
    Json resultado;
  };
  // In "ya vistas" the stored value is a JSON null, the mark of news already read; a late answer
  // must not bring them back.
  const std::vector<Caso> casos = {
      {"completa", sin_notas, Json{{"ultima", actual}, {"notas", "Nuevas"}},
       Json{{"version", actual}, {"de", "0.0.1"}, {"notas", "Nuevas"}}},
      {"sin notas publicadas", sin_notas, Json{{"ultima", actual}}, sin_notas},
      {"se publica otra versión", sin_notas, Json{{"ultima", "9.9.9"}, {"notas", "Otras"}}, sin_notas},
      {"ya vistas", nullptr, Json{{"ultima", actual}, {"notas", "Nuevas"}}, nullptr},
      {"ya tenían notas", Json{{"version", actual}, {"de", ""}, {"notas", "Propias"}},
       Json{{"ultima", actual}, {"notas", "Nuevas"}}, Json{{"version", actual}, {"de", ""}, {"notas", "Propias"}}},
      {"el servidor falla", sin_notas, std::nullopt, sin_notas},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    base::guardar_ajuste("novedades_pendientes", c.guardadas);
    publicada = c.publicada;
    // In the last case the check throws. pedir has to swallow it, since an exception leaving it
    // would end the test here.
    pedir(actual, entorno.comprobar);
    EXPECT_EQ(base::ajuste("novedades_pendientes"), c.resultado);
  }
}

// ---------------------------------------------------------------------------
// Through the real program

class AjustesDelPrograma : public ::testing::Test {
 protected:
  // Settings stored before the program starts.
  void guardar_antes(const std::string& clave, const Json& valor) {
    // Must run before the program starts. The folder is made first because the store is opened
    // inside it, and the store is closed on return, so the program does not find it in use.
    fs::create_directories(e.datos());
    base::Almacen a(e.datos() / "tresol.db");
    base::guardar_ajuste(clave, valor, a);
  }
  // Waits for the "datos: " line in the program's output, so requests made after this find the
  // server ready. The name gives the run a folder of its own; the data folder and the port come
  // from e and are the same for a second run.
  std::unique_ptr<Programa> arrancar(const std::string& nombre) {
    auto p = std::make_unique<Programa>(e.carpeta() / nombre, e.entorno());
    EXPECT_TRUE(p->esperar_salida("datos: ")) << p->errores();
    return p;
  }
  // Waits for the process to end and wants exit code 0. After this the data folder can be read, or
  // another run started on it and on the same port.
  void apagar(Programa& p) {
    EXPECT_EQ(post(e.puerto(), "/api/apagar", "").codigo, 200);
    EXPECT_EQ(p.esperar_fin(10s), 0) << p.errores();
  }
  Json get_json(const std::string& ruta) {
    const Recibido r = get(e.puerto(), ruta);
    EXPECT_EQ(r.codigo, 200) << r.cuerpo;
    return r.json();
  }
  Json post_json(const std::string& ruta, const Json& cuerpo) {
    const Recibido r = post(e.puerto(), ruta, json_texto(cuerpo));
    EXPECT_EQ(r.codigo, 200) << r.cuerpo;
    return r.json();
  }

  EntornoPrograma e;
};

TEST_F(AjustesDelPrograma, SeGuardanYSeLeenSinSecretos) {
  auto p = arrancar("uno");
#ifdef _WIN32
  // The user's own Run value is not the test's to change.
  const Json r = post_json("/api/ajustes", {{"smtp_clave", "secreto-del-correo"},
                                            {"correo_activo", true},
                                            {"desconocida", 1}});
  EXPECT_TRUE(r["inicio_windows"].is_boolean());
#else
  const Json r = post_json("/api/ajustes", {{"smtp_clave", "secreto-del-correo"},
                                            {"correo_activo", true},
                                            {"inicio_windows", true},
                                            {"desconocida", 1}});
  EXPECT_EQ(r["inicio_windows"], true);
#endif
  EXPECT_EQ(r["smtp_clave"], "");
  EXPECT_EQ(r["smtp_clave_guardada"], true);
  EXPECT_EQ(r["correo_activo"], true);
  EXPECT_FALSE(r.contains("desconocida"));
  // A later read must give the same as the save did, so the reply is not just an echo of the
  // request.
  EXPECT_EQ(get_json("/api/ajustes"), r);

#ifndef _WIN32
  // The entry starts this very program on this data folder, without a browser.
  const std::string entrada = leer(e.config() / "autostart" / "tresol.desktop");
  // The line break right after the program's path shows that it is the last argument. canonical
  // resolves links, so the comparison holds even if the test was given the program through one.
  EXPECT_NE(entrada.find("\"TRESOL_SIN_NAVEGADOR=1\" \"TRESOL_DATOS=" + e.datos().string() + "\" \"" +
                         fs::canonical(TRESOL_PROGRAMA).string() + "\"\n"),
            std::string::npos)
      << entrada;

  // Switching autostart off removes the entry, and the empty password sent in the same request
  // keeps the stored one.
  const Json s = post_json("/api/ajustes", {{"inicio_windows", false}, {"smtp_clave", ""}});
  EXPECT_EQ(s["inicio_windows"], false);
  EXPECT_EQ(s["smtp_clave_guardada"], true);
  EXPECT_FALSE(fs::exists(e.config() / "autostart" / "tresol.desktop"));
#endif

  EXPECT_EQ(post_json("/api/bienvenida", Json::object()), Json({{"ok", true}}));
  EXPECT_EQ(get_json("/api/ajustes")["bienvenida_vista"], true);
  apagar(*p);

  // Nowhere in the store is the password in the clear.
  for (const auto& f : fs::directory_iterator(e.datos())) {
    // The prefix also takes in files kept beside the database under the same name, such as a
    // journal, where a password could be left behind. The program has been stopped first, so the
    // files no longer change while they are read.
    if (f.path().filename().string().rfind("tresol.db", 0) == 0) {
      EXPECT_EQ(leer(f.path()).find("secreto-del-correo"), std::string::npos) << f.path();
    }
  }
}

// Reading the news does not use them up; marking them as seen does. The file is consumed at
// start-up, when its content passes to the store. The second run finds the version already known
// and has nothing to announce.
TEST_F(AjustesDelPrograma, LasNovedadesSeSirvenUnaSolaVez) {
  // Taken from the folder of the program under test, because its version is the one compared with
  // the news file, not that of this test process.
  const std::string actual = base::version_en(fs::path(TRESOL_PROGRAMA).parent_path());
  guardar_antes("version_conocida", "0.0.1");
  escribir(e.datos() / "novedades.json", json_texto({{"version", actual}, {"notas", "Más rápido."}, {"de", "0.0.1"}}));

  auto p = arrancar("uno");
  const Json esperadas = {{"version", actual}, {"de", "0.0.1"}, {"notas", "Más rápido."}};
  EXPECT_EQ(get_json("/api/novedades"), esperadas);
  EXPECT_EQ(get_json("/api/novedades"), esperadas);  // until they are seen
  EXPECT_FALSE(fs::exists(e.datos() / "novedades.json"));
  EXPECT_EQ(post_json("/api/novedades/vistas", Json::object()), Json({{"ok", true}}));
  EXPECT_EQ(get_json("/api/novedades"), Json::object());
  apagar(*p);

  auto q = arrancar("dos");
  EXPECT_EQ(get_json("/api/novedades"), Json::object());
  apagar(*q);
}

TEST_F(AjustesDelPrograma, LasNotasQueFaltanSeTraenDelServidorDeActualizaciones) {
  if (!existe_programa(PYTHON_DEBIAN)) TRESOL_FALTA_PEER(PYTHON_DEBIAN);
  const std::string actual = base::version_en(fs::path(TRESOL_PROGRAMA).parent_path());
  const fs::path feed = e.carpeta() / "feed";
  escribir(feed / "descargas" / "version.json", json_texto({{"version", actual}, {"notas", "Notas publicadas."}}));
  const int puerto_feed = puerto_libre();
  Proceso servidor({PYTHON_DEBIAN, ruta_unix(carpeta_peers() / "servidor_actualizaciones.py"), "--puerto",
                    std::to_string(puerto_feed), "--carpeta", ruta_unix(feed / "descargas"), "--registro",
                    ruta_unix(feed / "peticiones.log")},
                   feed / "servidor.log");
  ASSERT_TRUE(esperar_puerto(puerto_feed)) << leer(feed / "servidor.log");

  // An older known version makes the start count as an update, and the missing file leaves its
  // notes empty, which is the case in which the server is asked.
  guardar_antes("version_conocida", "0.0.1");  // no news file: the notes come from the feed
  CambiosEntorno c = e.entorno();
  // Sends the request for notes to the local server started above.
  c["TRESOL_WEB"] = "http://127.0.0.1:" + std::to_string(puerto_feed);
  Programa p(e.carpeta() / "uno", c);
  ASSERT_TRUE(p.esperar_salida("datos: ")) << p.errores();
  const Json esperadas = {{"version", actual}, {"de", "0.0.1"}, {"notas", "Notas publicadas."}};
  Json vistas;
  // The notes arrive from a background task, so the first answers may still have them empty. 250
  // turns of 40 ms give it at least 10 seconds, and the loop stops as soon as the full news
  // appear.
  for (int i = 0; i < 250 && vistas != esperadas; ++i) {
    vistas = get_json("/api/novedades");
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(vistas, esperadas);
  apagar(p);
}

// The file is valid JSON but not an object, so preparing the news throws. The program has to print
// the reason and go on to serve requests.
TEST_F(AjustesDelPrograma, UnaFallaDeLasNovedadesNoImpideArrancar) {
  guardar_antes("version_conocida", "0.0.1");
  escribir(e.datos() / "novedades.json", "[1]");
  auto p = arrancar("uno");
  const std::string salida = p->salida();
  EXPECT_EQ(salida.rfind("No se han podido preparar las novedades: ", 0), 0u) << salida;
  // The first line break of the output must be the one right before "Tresol ", so the error takes
  // exactly one line.
  EXPECT_EQ(salida.find("\nTresol "), salida.find('\n'));  // then the start-up line
  EXPECT_EQ(get_json("/api/novedades"), Json::object());
  apagar(*p);
}


#ifndef _WIN32
// An SMTP server of the test that takes any login and any message, and keeps
// every line it was sent.
class SmtpQueApunta {
 public:
  // The port is left at zero, so the system picks a free one and getsockname tells which. The
  // thread starts last, once the socket listens and puerto_ is set.
  SmtpQueApunta() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("no se puede escuchar");
    puerto_ = ntohs(a.sin_port);
    hilo_ = std::thread([this] { atender(); });
  }
  // The order matters: the flag makes the loop end, join waits for it, and then the socket can be
  // closed with no thread still polling it. An idle server ends within about 100 ms.
  ~SmtpQueApunta() {
    fin_ = true;
    hilo_.join();
    ::close(fd_);
  }
  int puerto() const { return puerto_; }
  std::string oido() {
    std::lock_guard l(mutex_);
    return oido_;
  }

 private:
  void atender() {
    while (!fin_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop look at fin_ again; a blocking accept would keep the
      // destructor waiting for a client.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      conversar(c);
      ::close(c);
    }
  }
  void decir(int c, const std::string& s) { (void)!::write(c, s.data(), s.size()); }
  // Answers one client until it says QUIT, closes or falls silent. Two flags change how a line is
  // read: en_auth takes the next line as the credentials, en_datos skips lines until the lone dot
  // that ends a message.
  void conversar(int c) {
    decir(c, "220 falso ESMTP\r\n");
    std::string pendiente;
    bool en_datos = false, en_auth = false;
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      // Ten seconds of silence end the conversation; without a limit, a client that stays
      // connected would keep the thread, and so the destructor, waiting.
      if (::poll(&p, 1, 10000) <= 0) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      pendiente.append(buf, static_cast<size_t>(n));
      {
        // Noted as it arrives, before it is split into lines, so a password is recorded even if
        // the client breaks off in the middle of one. The lock is needed because the test reads
        // from its own thread.
        std::lock_guard l(mutex_);
        oido_.append(buf, static_cast<size_t>(n));
      }
      // One read may bring several lines or part of one. Complete lines are taken out here and the
      // rest waits in pendiente for the next read.
      for (size_t fin; (fin = pendiente.find("\r\n")) != std::string::npos;) {
        const std::string linea = pendiente.substr(0, fin);
        pendiente.erase(0, fin + 2);
        if (en_datos) {
          if (linea == ".") {
            en_datos = false;
            decir(c, "250 recibido\r\n");
          }
          continue;
        }
        const std::string orden = linea.substr(0, 4);
        if (en_auth) {
          en_auth = false;
          decir(c, "235 dentro\r\n");
        } else if (orden == "EHLO") {
          // PLAIN is the one login method offered, so the client sends user and password together
          // in a single base64 text, the form the test searches for.
          decir(c, "250-falso\r\n250 AUTH PLAIN\r\n");
        } else if (orden == "AUTH") {
          // "AUTH PLAIN" has 10 characters, 11 with a trailing space: up to there no credentials
          // came with the command and the server asks for them with 334. A longer line already
          // carries them and is accepted at once.
          en_auth = linea.size() <= 11;
          decir(c, en_auth ? "334 \r\n" : "235 dentro\r\n");
        } else if (orden == "DATA") {
          en_datos = true;
          decir(c, "354 adelante\r\n");
        } else if (orden == "QUIT") {
          return decir(c, "221 adios\r\n");
        } else {
          // The remaining commands, such as MAIL and RCPT, get a plain yes.
          decir(c, "250 bien\r\n");
        }
      }
    }
  }

  int fd_ = -1;
  int puerto_ = 0;
  std::atomic<bool> fin_{false};
  // Guards oido_, written by the server's thread and read by the test's.
  std::mutex mutex_;
  std::string oido_;
  std::thread hilo_;
};

// A test e-mail sent with an empty password uses the stored one only on the
// server, port and user it was saved for: another program of this computer
// listening on another port must not receive it.
TEST_F(AjustesDelPrograma, LaClaveGuardadaSoloVaAlPuertoDeSiempre) {
  SmtpQueApunta guardado, otro;
  auto p = arrancar("uno");
  const std::string clave = "clave-guardada";
  post_json("/api/ajustes", {{"smtp_servidor", "127.0.0.1"},
                             {"smtp_puerto", guardado.puerto()},
                             {"smtp_seguridad", "ninguna"},
                             {"smtp_usuario", "ana"},
                             {"smtp_clave", clave},
                             {"correo_destinatario", "ana@ejemplo.es"}});
  // A PLAIN login is an empty identity, a null, the user, a null and the password. The length 5
  // counts both nulls around "ana"; without it the string would end at the first one and be empty.
  const std::string plana = base::codificar_base64(std::string("\0ana\0", 5) + clave);
  // The password encoded alone, as a login in separate steps would send it.
  const std::string sola = base::codificar_base64(clave);

  // Just the port differs from the stored settings. The reply's code is not checked: what matters
  // is what reached the other server, not how the attempt was turned down.
  const Recibido r = post(e.puerto(), "/api/correo/probar", json_texto(Json{{"smtp_puerto", otro.puerto()}}));
  EXPECT_EQ(otro.oido().find(plana), std::string::npos) << r.cuerpo << "\n" << otro.oido();
  EXPECT_EQ(otro.oido().find(sola), std::string::npos) << otro.oido();
  // The one it was saved for does get it.
  const Recibido bien = post(e.puerto(), "/api/correo/probar", "{}");
  EXPECT_EQ(bien.codigo, 200) << bien.cuerpo;
  // This also gives the two checks above their worth: it shows that the search text is the one a
  // real login produces, so not finding it on the other port means something.
  EXPECT_NE(guardado.oido().find(plana), std::string::npos) << guardado.oido();
  apagar(*p);
}
#endif

}  // namespace
