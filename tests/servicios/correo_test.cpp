/*
 * Checks outgoing mail from its text helpers up to whole messages delivered to Python servers that
 * run as child processes on a loopback port. ServidorSmtp leaves what it receives as JSON files in
 * a folder, and the tests compare those with what was sent; ServidorGuion refuses one chosen step
 * and logs the commands, which shows how the client reacts. Both must report listo() before use,
 * and a test deals with a missing server at once. ConSmtp sets the trusted authority and the time
 * limit before each test against a server and puts both back afterwards. Tests that pass no
 * settings store them first with guardar.
 */
#include "servicios/correo.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "base/ajustes.h"
#include "base/secretos.h"
#include "base/sistema.h"
#include "comun/comun.h"
#include "comun/tls.h"
#include "destinos/https.h"
#include "servicios/notificar.h"

namespace fs = std::filesystem;

namespace tresol::servicios {
namespace {

using namespace std::chrono_literals;

// ---- Pieces without a network ----

TEST(Tamano, UnidadesYDecimales) {
  // The unit is chosen before rounding: one byte under 1024 * 1024 is 1023.999 KB, which prints as
  // 1024.0 KB and not as 1.0 MB. Bytes carry no decimals, and TB is the last unit, so larger sizes
  // just grow in it.
  const std::vector<std::pair<double, std::string>> casos = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024.0 * 1024 - 1, "1024.0 KB"},
      {20.0 * 1024 * 1024 * 1024, "20.0 GB"},
      {2048.0 * 1024 * 1024 * 1024 * 1024, "2048.0 TB"},
  };
  for (const auto& [b, t] : casos) EXPECT_EQ(_tam(b), t) << b;
}

TEST(Duracion, SegundosMinutosYHoras) {
  // Fractions are cut, not rounded, so 59.9 gives 59 s. From one hour on the seconds are dropped
  // and hours do not turn into days: 25 * 3600 + 61 is 25 h, 1 min and 1 s, shown as 25 h 1 min.
  const std::vector<std::pair<double, std::string>> casos = {
      {0, "0 s"}, {59.9, "59 s"}, {61, "1 min 1 s"}, {3599, "59 min 59 s"}, {3600, "1 h 0 min"},
      {25 * 3600 + 61, "25 h 1 min"},
  };
  for (const auto& [s, t] : casos) EXPECT_EQ(_dur(s), t) << s;
}

TEST(Seguridad, ElPuertoCorrigeElAjuste) {
  struct Caso {
    int puerto;
    const char* ajuste;
    Seguridad esperada;
  };
  // Ports 465, 587 and 25 fix the kind of encryption, but only when the setting asks for some: 465
  // turns starttls into ssl, and 587 and 25 turn ssl into starttls. Other ports follow the
  // setting. Any unknown word, even "SSL" in capitals, means no encryption.
  const std::vector<Caso> casos = {
      {465, "ssl", Seguridad::ssl},          {465, "starttls", Seguridad::ssl},
      {465, "ninguna", Seguridad::ninguna},  {587, "ssl", Seguridad::starttls},
      {587, "starttls", Seguridad::starttls}, {587, "", Seguridad::ninguna},
      {25, "ssl", Seguridad::starttls},      {25, "no", Seguridad::ninguna},
      {2525, "ssl", Seguridad::ssl},         {2525, "starttls", Seguridad::starttls},
      {2525, "SSL", Seguridad::ninguna},
  };
  for (const auto& c : casos)
    EXPECT_EQ(seguridad_efectiva(c.puerto, c.ajuste), c.esperada) << c.puerto << " " << c.ajuste;
}

TEST(Remitente, DireccionYNombre) {
  struct Caso {
    const char* remitente;
    const char* usuario;
    const char* destinatario;
    const char* nombre;
    const char* direccion;
  };
  const std::vector<Caso> casos = {
      {"", "yo@correo.es", "ana@ejemplo.es", "Tresol", "yo@correo.es"},
      {"  Copias de casa ", "", "ana@ejemplo.es", "Copias de casa", "ana@ejemplo.es"},
      {"Copias", "yo@correo.es", "ana@ejemplo.es", "Copias", "yo@correo.es"},
      {" avisos@casa.es ", "yo@correo.es", "ana@ejemplo.es", "Tresol", "avisos@casa.es"},
      {"", "", "Ana <ana@ejemplo.es>", "Tresol", "ana@ejemplo.es"},
  };
  for (const auto& c : casos) {
    const Remitente r = remitente(c.remitente, c.usuario, c.destinatario);
    EXPECT_EQ(r.nombre, c.nombre) << c.remitente;
    EXPECT_EQ(r.direccion, c.direccion) << c.remitente;
  }
}

TEST(Direcciones, LasDelTextoDelDestinatario) {
  EXPECT_EQ(direcciones("ana@ejemplo.es"), (std::vector<std::string>{"ana@ejemplo.es"}));
  // The comma at the end adds no empty address.
  EXPECT_EQ(direcciones(" Ana <ana@ejemplo.es>, luis@x.es ,"),
            (std::vector<std::string>{"ana@ejemplo.es", "luis@x.es"}));
  // A comma inside quotes belongs to the name and does not separate two recipients.
  EXPECT_EQ(direcciones("\"Pérez, Ana\" <ana@ejemplo.es>"), (std::vector<std::string>{"ana@ejemplo.es"}));
  const auto b = buzones("\"Pérez, Ana\" <ana@ejemplo.es>");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].nombre, "Pérez, Ana");
  EXPECT_TRUE(direcciones("  ").empty());
}

TEST(Plantilla, DocumentoExacto) {
  // The computer's name is part of the footer, so the expected text takes it from the running
  // machine and escapes it as the template must.
  const std::string equipo = escapar_html(base::nombre_equipo());
  const std::string cab = CABECERA;
  // The whole document is compared, line ends included, so any change to the template has to be
  // made here too. The title and both cells of a row are escaped, while the last argument goes in
  // as ready HTML. The colour appears twice: as given for the text, and with 22 added, a faint
  // alpha, for the background.
  const std::string esperado =
      "<!doctype html><html><body style=\"margin:0;background:#F6F8FB;font-family:Segoe UI,Arial,sans-serif\">\n"
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\" style=\"padding:32px 12px\">\n"
      "<table width=\"560\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:#fff;border-radius:14px;overflow:hidden;\n"
      "box-shadow:0 14px 34px rgba(22,35,58,.09)\">\n"
      "<tr><td height=\"130\" valign=\"middle\" bgcolor=\"#0B1A2E\" background=\"" + cab + "\"\n"
      "style=\"background:#0B1A2E url('" + cab + "') center/cover no-repeat;padding:0 28px;height:130px;color:#fff;font-size:24px;font-weight:600\">\n"
      "Treso<span style=\"color:#E5A73D\">l</span></td></tr>\n"
      "<tr><td style=\"padding:26px 28px 8px\"><div style=\"display:inline-block;padding:6px 14px;border-radius:999px;\n"
      "background:#DC262622;color:#DC2626;font-weight:700;font-size:13px\">A &amp; &lt;b&gt; &quot;c&quot; &#x27;d&#x27;</div></td></tr>\n"
      "<tr><td style=\"padding:8px 28px 24px\"><table width=\"100%\" style=\"font-size:15px;border-collapse:collapse\">"
      "<tr><td style='padding:8px 0;color:#5F6B7A'>Copia</td><td style='padding:8px 0;text-align:right;font-weight:600;color:#16233A'>&lt;x&gt;</td></tr>"
      "<tr><td style='padding:8px 0;color:#5F6B7A'>Errores</td><td style='padding:8px 0;text-align:right;font-weight:600;color:#16233A'>3</td></tr>"
      "\n</table><p>pie</p></td></tr>\n"
      "<tr><td style=\"padding:16px 28px;background:#F6F8FB;color:#5F6B7A;font-size:12px\">\n"
      "Enviado por Tresol desde " + equipo + " · Ulmaren</td></tr>\n"
      "</table></td></tr></table></body></html>";
  EXPECT_EQ(_plantilla("A & <b> \"c\" 'd'", "#DC2626", {{"Copia", "<x>"}, {"Errores", "3"}}, "<p>pie</p>"),
            esperado);
  // Text that is already escaped is escaped again, so each value must pass through here exactly
  // once.
  EXPECT_EQ(escapar_html("&amp;"), "&amp;amp;");
}

TEST(Enviar, SinServidorODestinatarioNoConecta) {
  const std::string falta = "Falta el servidor de correo o el destinatario en Ajustes > Notificaciones.";
  // Blanks count as nothing, and so does a missing key, as in the third case, which has neither
  // server nor recipient.
  for (const Json& aj : {Json{{"smtp_servidor", "  "}, {"correo_destinatario", "ana@ejemplo.es"}},
                         Json{{"smtp_servidor", "127.0.0.1"}, {"correo_destinatario", " "}},
                         Json{{"smtp_puerto", 25}}}) {
    try {
      enviar("a", "b", "c", aj);
      ADD_FAILURE() << aj.dump();
    } catch (const ErrorCorreo& e) {
      EXPECT_STREQ(e.what(), falta.c_str());
    }
  }
}

TEST(Enviar, NoMandaLaContrasenaSinCifrarFueraDeEsteEquipo) {
  // The .invalid ending is reserved and never resolves. A message about encryption instead of a
  // failed connection shows that the refusal comes before the network is used. Port 2525 leaves
  // the "ninguna" setting as it is.
  const Json aj = {{"smtp_servidor", "smtp.ejemplo.invalid"}, {"smtp_puerto", 2525},
                   {"smtp_seguridad", "ninguna"},           {"smtp_usuario", "yo@ejemplo.es"},
                   {"smtp_clave", "secreta"},               {"correo_destinatario", "ana@ejemplo.es"}};
  try {
    enviar("a", "b", "c", aj);
    FAIL();
  } catch (const ErrorCorreo& e) {
    EXPECT_NE(std::string(e.what()).find("STARTTLS o SSL/TLS"), std::string::npos) << e.what();
  }
}

TEST(Enviar, RechazaPuertosYDireccionesNoValidos) {
  const Json base_aj = {{"smtp_servidor", "127.0.0.1"}, {"correo_destinatario", "ana@ejemplo.es"}};
  // A port must be a number and fit in 65535. SMTP ends a command at a line break, so an address
  // that holds one has to be refused whole: the last value would otherwise add a RCPT TO of its
  // own.
  for (const auto& [clave, valor] : std::vector<std::pair<std::string, Json>>{
           {"smtp_puerto", "abc"},
           {"smtp_puerto", 70000},
           {"correo_destinatario", "ana@ejemplo.es\r\nBcc: otro@x.es"},
           {"correo_remitente", "yo@x.es>\r\nRCPT TO:<otro@x.es"},
       }) {
    Json aj = base_aj;
    aj[clave] = valor;
    EXPECT_THROW(enviar("a", "b", "c", aj), ErrorCorreo) << clave << " " << valor.dump();
  }
}

// ---- Against a real SMTP server ----

// The test CA's certificates for the server: its own name, and another name.
struct Certificados {
  pruebas::CertificadoTls servidor, otro;
};
// Built on the first call and kept until the program ends, so the pointer stays valid and belongs
// to nobody else. Without openssl the null is kept as well, and callers have to check for it.
const Certificados* certificados() {
  static const std::unique_ptr<Certificados> c = []() -> std::unique_ptr<Certificados> {
    if (!pruebas::hay_openssl()) return nullptr;
    auto& ca = pruebas::autoridad_pruebas();
    return std::make_unique<Certificados>(
        Certificados{ca.emitir("smtp"), ca.emitir("smtp-otro", {"otro.example"})});
  }();
  return c.get();
}

// A test server is ready once its log says so: only its own bind prints the
// line. False when it ends first or stays silent for 15 s.
bool dice_que_escucha(pruebas::Proceso& p, const fs::path& log, int puerto) {
  // The port is part of the line looked for, so the answer is about this attempt's port.
  const std::string linea = "LISTO " + std::to_string(puerto);
  const auto fin = std::chrono::steady_clock::now() + 15s;
  // A server that could not bind ends, and then the wait ends with it instead of using up the 15
  // s.
  while (p.vivo() && std::chrono::steady_clock::now() < fin) {
    if (pruebas::leer(log).find(linea) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The setters return the object itself so that a test can chain them in one expression. They often
// work on a temporary, which is enough because ServidorSmtp reads the options in its constructor
// and keeps no reference to them.
struct OpcionesSmtp {
  std::string tls = "ninguno";  // ninguno, starttls, ssl
  bool otro_nombre = false;     // certificate for another name
  bool starttls_opcional = false;
  std::string usuario;          // AUTH required when set
  std::string clave;
  bool cerrar_en_auth = false;

  static OpcionesSmtp con(const std::string& tls) {
    OpcionesSmtp o;
    o.tls = tls;
    return o;
  }
  OpcionesSmtp& cuenta(const std::string& u, const std::string& c) {
    usuario = u;
    clave = c;
    return *this;
  }
  OpcionesSmtp& otro() {
    otro_nombre = true;
    return *this;
  }
  OpcionesSmtp& opcional() {
    starttls_opcional = true;
    return *this;
  }
  OpcionesSmtp& cortar() {
    cerrar_en_auth = true;
    return *this;
  }
};

class ServidorSmtp {
 public:
  // Reports nothing by exception when Python or the certificates are missing: it returns early
  // with listo_ still false. The mailbox folder is made before that, because mensajes walks
  // through it and would throw if it did not exist.
  explicit ServidorSmtp(const OpcionesSmtp& o) {
    fs::create_directories(buzon());
    if (!pruebas::existe_programa(pruebas::PYTHON_DEBIAN)) return;
    std::vector<std::string> opciones = {"--carpeta", pruebas::ruta_unix(buzon()), "--tls", o.tls};
    if (o.tls != "ninguno") {
      const auto* c = certificados();
      if (!c) return;
      const auto& cert = o.otro_nombre ? c->otro : c->servidor;
      opciones.insert(opciones.end(), {"--cert", pruebas::ruta_unix(cert.cert), "--clave-cert", pruebas::ruta_unix(cert.clave)});
    }
    if (o.starttls_opcional) opciones.push_back("--starttls-opcional");
    // The password is passed on only together with a user, so setting clave alone has no effect.
    if (!o.usuario.empty()) opciones.insert(opciones.end(), {"--usuario", o.usuario, "--clave", o.clave});
    if (o.cerrar_en_auth) opciones.push_back("--cerrar-en-auth");
    // Another test program may take the free port first: the server then
    // fails to bind, and another port is tried.
    for (int intento = 0; intento < 3 && !listo_; ++intento) {
      puerto_ = pruebas::puerto_libre();
      std::vector<std::string> argv = {pruebas::PYTHON_DEBIAN,
                                       pruebas::ruta_unix(pruebas::carpeta_peers() / "servidor_smtp.py"), "--puerto",
                                       std::to_string(puerto_)};
      argv.insert(argv.end(), opciones.begin(), opciones.end());
      // Each attempt has its own log, and registro_ ends up pointing at the last one, the one
      // worth showing when no attempt succeeded.
      const fs::path log = carpeta_ / ("servidor-" + std::to_string(intento) + ".log");
      proceso_ = std::make_unique<pruebas::Proceso>(argv, log);
      registro_ = log;
      listo_ = dice_que_escucha(*proceso_, log, puerto_);
    }
  }

  bool listo() const { return listo_; }
  int puerto() const { return puerto_; }
  // Empty when the constructor returned before starting any process.
  std::string registro() const { return registro_.empty() ? "" : pruebas::leer(registro_); }
  fs::path buzon() const { return carpeta_ / "buzon"; }

  std::vector<Json> mensajes() const {
    std::vector<fs::path> ficheros;
    for (const auto& e : fs::directory_iterator(buzon()))
      if (e.path().extension() == ".json") ficheros.push_back(e.path());
    // A folder is walked in no fixed order, so sorting makes the first message the same one on
    // every call.
    std::sort(ficheros.begin(), ficheros.end());
    std::vector<Json> r;
    for (const auto& f : ficheros) r.push_back(json_leer(pruebas::leer(f)));
    return r;
  }

  // The first message, waiting for it a bounded time.
  std::optional<Json> esperar_mensaje(std::chrono::milliseconds limite = 20s) const {
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin) {
      auto m = mensajes();
      if (!m.empty()) return m.front();
      std::this_thread::sleep_for(20ms);
    }
    // Nothing arrived in time. Tests must check the result before they read through it.
    return std::nullopt;
  }

 private:
  // Declared before proceso_ and therefore destroyed after it, so the folder with the log and the
  // mailbox outlasts the process object that uses them.
  pruebas::CarpetaTemporal carpeta_;
  int puerto_ = 0;
  fs::path registro_;
  std::unique_ptr<pruebas::Proceso> proceso_;
  bool listo_ = false;
};

// Declares the server in the caller's own scope, where it lives until the end of the test or of
// the loop's turn. Default options are written OpcionesSmtp{} with braces: with round ones the
// first line would declare a function instead of a variable.
#define LEVANTAR(nombre, opciones)                                               \
  ServidorSmtp nombre(opciones);                                                 \
  if (!nombre.listo()) {                                                         \
    TRESOL_FALTA_PEER("servidor SMTP (python3-aiosmtpd, openssl): " + nombre.registro()); \
  }

class ConSmtp : public pruebas::ConDatos {
 protected:
  ConSmtp() {
    // Without openssl there is no authority to trust, and the tests that need no encryption still
    // run.
    if (certificados()) destinos::ca_de_pruebas(pruebas::autoridad_pruebas().ca());
    usar_transporte_correo({10s});
  }
  ~ConSmtp() override {
    // Both settings outlive the test object, so they are cleared here; otherwise the next test
    // would keep this one's limit and authority.
    usar_transporte_correo({});
    destinos::ca_de_pruebas({});
  }

  static Json ajustes(const ServidorSmtp& s, const std::string& seguridad) {
    // The values are untidy on purpose: blanks around the server, the port as text, and two
    // recipients of which one has a name. Every test that starts from them also checks that enviar
    // copes with this.
    return Json{{"smtp_servidor", " 127.0.0.1 "},
                {"smtp_puerto", std::to_string(s.puerto())},
                {"smtp_seguridad", seguridad},
                {"correo_destinatario", " Ana Núñez <ana@ejemplo.es>, luis@ejemplo.es"}};
  }

  static void guardar(const Json& aj) {
    // For the functions that take no settings as an argument, such as enviar_resumen and
    // fin_de_copia.
    for (const auto& [k, v] : aj.items()) base::guardar_ajuste(k, v);
  }

  // The message of the failure of enviar, or "" when it succeeded.
  static std::string fallo(const std::function<void()>& f) {
    // An exception with an empty text would look like a success here, so the tests compare the
    // exact words when they expect a failure.
    try {
      f();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(ConSmtp, ElMensajeLlegaEnteroSinCifrar) {
  LEVANTAR(s, OpcionesSmtp{});
  Json aj = ajustes(s, "ninguna");
  aj["correo_remitente"] = "Copias de \"casa\"";
  // Each piece is a known trap: letters outside ASCII, a line of more than the 998 characters SMTP
  // allows, and a line that begins with a dot, which has to be doubled on the way or the server
  // would take it wrongly.
  const std::string plano = "Línea uno: ñandú €\nUna línea muy larga " + std::string(1500, 'x') + "\n.punto\n";
  const std::string html = "<p>Año 😀 " + std::string(1200, 'y') + "</p>";
  ASSERT_EQ(fallo([&] { enviar("Tresol · Fotos: Con errores", plano, html, aj); }), "");

  const auto m = s.esperar_mensaje();
  ASSERT_TRUE(m);
  const Json& j = *m;
  // With no user and a sender that is only a name, the address falls back to that of the first
  // recipient.
  EXPECT_EQ(j["mail_from"], "ana@ejemplo.es");
  // The envelope carries bare addresses, while the To header checked below keeps the names.
  EXPECT_EQ(j["rcpt_tos"], (Json{"ana@ejemplo.es", "luis@ejemplo.es"}));
  EXPECT_FALSE(j["tls"].get<bool>());
  EXPECT_TRUE(j["usuario"].is_null());
  EXPECT_EQ(j["asunto"], "Tresol · Fotos: Con errores");
  EXPECT_EQ(j["de_nombre"], "Copias de \"casa\"");
  EXPECT_EQ(j["de_direccion"], "ana@ejemplo.es");
  EXPECT_EQ(j["para"], "Ana Núñez <ana@ejemplo.es>, luis@ejemplo.es");
  EXPECT_NE(j["id"].get<std::string>().find("@tresol.local>"), std::string::npos);
  EXPECT_EQ(j["tipo"], "multipart/alternative");
  std::vector<std::string> cabeceras;
  for (const auto& c : j["cabeceras"]) cabeceras.push_back(c[0]);
  // The exact list also proves that no header is repeated and that none is added.
  EXPECT_EQ(cabeceras, (std::vector<std::string>{"Subject", "From", "To", "Date", "Message-ID", "MIME-Version",
                                                 "Content-Type"}));
  ASSERT_EQ(j["partes"].size(), 2u);
  EXPECT_EQ(j["partes"][0]["tipo"], "text/plain");
  EXPECT_EQ(j["partes"][0]["charset"], "utf-8");
  EXPECT_EQ(j["partes"][1]["tipo"], "text/html");
  EXPECT_EQ(j["partes"][1]["charset"], "utf-8");
  // Python's reader gives the plain part with LF line ends.
  EXPECT_EQ(j["partes"][0]["texto"], plano);
  // Only the beginning is compared, so a line end after the HTML does not matter.
  EXPECT_EQ(j["partes"][1]["texto"].get<std::string>().substr(0, html.size()), html);
  // The long lines above arrive whole although no line sent is longer than 78, so the encoding
  // must have split them and the reader joined them again.
  EXPECT_LE(j["linea_maxima"].get<int>(), 78);
  EXPECT_TRUE(j["defectos"].empty()) << j["defectos"].dump();
}

TEST_F(ConSmtp, LaFechaEsLaHoraLocalConSuDesfase) {
  LEVANTAR(s, OpcionesSmtp{});
  const double antes = base::ahora();
  ASSERT_EQ(fallo([&] { enviar("x", "y", "z", ajustes(s, "ninguna")); }), "");
  const auto m = s.esperar_mensaje();
  ASSERT_TRUE(m);
  // "Tue, 01 Jul 2025 10:00:00 +0200": English names, local offset.
  const std::string fecha = (*m)["fecha"];
  std::tm tm{};
  // The expected offset comes from this machine's own zone, taken just before sending, so the test
  // holds wherever it runs. An offset such as +0200 takes five characters and its null, which fit
  // in the buffer.
  const std::time_t t = static_cast<std::time_t>(antes);
  ::localtime_r(&t, &tm);
  char desfase[8];
  std::strftime(desfase, sizeof desfase, "%z", &tm);
  EXPECT_NE(fecha.find(desfase), std::string::npos) << fecha;
  EXPECT_TRUE(fecha.size() > 4 && fecha[3] == ',') << fecha;
}

TEST_F(ConSmtp, CadaModoDeCifradoConInicioDeSesion) {
  struct Caso {
    const char* tls_servidor;
    const char* ajuste;
    bool cifrado;
  };
  // Each turn starts a server that demands a login, and that server ends with the turn.
  for (const Caso& c : {Caso{"starttls", "starttls", true}, Caso{"ssl", "ssl", true}}) {
    SCOPED_TRACE(c.ajuste);
    LEVANTAR(s, OpcionesSmtp::con(c.tls_servidor).cuenta("yo@ejemplo.es", "clave ñ 1"));
    Json aj = ajustes(s, c.ajuste);
    aj["smtp_usuario"] = " yo@ejemplo.es ";
    // The setting holds the password ciphered while the server knows it in plain form, so a
    // message that arrives proves that it was deciphered before the login.
    aj["smtp_clave"] = base::cifrar("clave ñ 1");
    ASSERT_EQ(fallo([&] { enviar_prueba(aj); }), "");
    const auto m = s.esperar_mensaje();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["tls"].get<bool>(), c.cifrado);
    EXPECT_EQ((*m)["usuario"], "yo@ejemplo.es");
    EXPECT_EQ((*m)["mail_from"], "yo@ejemplo.es");
    EXPECT_EQ((*m)["de_nombre"], "Tresol");
    EXPECT_EQ((*m)["asunto"], "Tresol · correo de prueba");
    EXPECT_EQ((*m)["partes"][0]["texto"], "Si lees esto, las notificaciones por correo de Tresol funcionan.");
    EXPECT_NE((*m)["partes"][1]["texto"].get<std::string>().find("Las notificaciones por correo funcionan"),
              std::string::npos);
  }
}

TEST_F(ConSmtp, SinCifradoNoSeUsaStarttlsAunqueSeOfrezca) {
  // The server offers STARTTLS without demanding it, and "otra" is no known setting. The message
  // must still go out in the clear, so an unknown word is never read as encryption.
  LEVANTAR(s, (OpcionesSmtp::con("starttls").opcional()));
  ASSERT_EQ(fallo([&] { enviar("x", "y", "z", ajustes(s, "otra")); }), "");
  const auto m = s.esperar_mensaje();
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)["tls"].get<bool>());
}

TEST_F(ConSmtp, LosFallosDeConexionDanSusMensajes) {
  // Both prefixes stop at the colon before the port, which is not known until the server has
  // started. The check at the end of the loop uses that colon to tell them from a complete
  // message.
  const std::string cifrar_fmt = "No se ha podido cifrar la conexión con 127.0.0.1:";
  const std::string conectar_fmt = "No se puede conectar con 127.0.0.1:";
  const std::string credenciales =
      "El servidor no acepta el usuario o la contraseña. Con Gmail o Outlook hace falta una contraseña de "
      "aplicación, no la contraseña normal.";
  struct Caso {
    const char* nombre;
    OpcionesSmtp servidor;
    const char* ajuste;
    std::string usuario, clave;
    std::string esperado;  // before the port when it ends in ":"
    bool sin_ca = false;   // the test CA not trusted
  };
  // STARTTLS that is not offered counts as a connection failure, whereas a certificate that does
  // not match or is not trusted counts as an encryption failure. A server that hangs up during the
  // login gives the same words as a wrong password.
  const std::vector<Caso> casos = {
      {"certificado de otro nombre", OpcionesSmtp::con("ssl").otro(), "ssl", "", "", cifrar_fmt},
      {"certificado de una autoridad desconocida", OpcionesSmtp::con("ssl"), "ssl", "", "", cifrar_fmt, true},
      {"starttls con certificado de otro nombre", OpcionesSmtp::con("starttls").otro(), "starttls", "", "",
       cifrar_fmt},
      {"tls contra un servidor sin cifrar", {}, "ssl", "", "", cifrar_fmt},
      {"starttls no ofrecido", {}, "starttls", "", "", conectar_fmt},
      {"contraseña equivocada", OpcionesSmtp::con("starttls").cuenta("yo", "buena"), "starttls", "yo", "mala",
       credenciales},
      {"el servidor corta al iniciar sesión", OpcionesSmtp::con("ssl").cuenta("yo", "buena").cortar(),
       "ssl", "yo", "buena", credenciales},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    LEVANTAR(s, c.servidor);
    Json aj = ajustes(s, c.ajuste);
    aj["smtp_usuario"] = c.usuario;
    aj["smtp_clave"] = c.clave;
    if (c.sin_ca) destinos::ca_de_pruebas({});
    const std::string f = fallo([&] { enviar("x", "y", "z", aj); });
    // Put back straight after sending, so that the case without the authority does not spoil the
    // ones that follow.
    destinos::ca_de_pruebas(pruebas::autoridad_pruebas().ca());
    // With a prefix, the start is compared first and then the port: for port 4025 the message must
    // hold ":4025. ". Credential messages end in a full stop and are compared whole.
    if (c.esperado.back() == ':') {
      EXPECT_EQ(f.substr(0, c.esperado.size()), c.esperado) << f;
      EXPECT_NE(f.find(":" + std::to_string(s.puerto()) + ". "), std::string::npos) << f;
    } else {
      EXPECT_EQ(f, c.esperado);
    }
    EXPECT_TRUE(s.mensajes().empty());
  }
}

TEST_F(ConSmtp, SinAuthOfrecidaNoSeEnviaSinIniciarSesion) {
  // This server asks for no login and offers none, but the settings name a user: sending without
  // the login that was asked for would hide a wrong setup, so it has to fail.
  LEVANTAR(s, OpcionesSmtp{});
  Json aj = ajustes(s, "ninguna");
  aj["smtp_usuario"] = "yo@ejemplo.es";
  aj["smtp_clave"] = "x";
  const std::string f = fallo([&] { enviar("x", "y", "z", aj); });
  EXPECT_NE(f.find("AUTH"), std::string::npos) << f;
  // Gives a message sent by mistake the time to reach the folder before its absence is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.mensajes().empty());
}

TEST_F(ConSmtp, SinUsuarioNoSeIniciaSesionAunqueHayaContrasena) {
  LEVANTAR(s, (OpcionesSmtp::con("starttls")));
  Json aj = ajustes(s, "starttls");
  // A password left over without a user must not start a login.
  aj["smtp_clave"] = "guardada";
  ASSERT_EQ(fallo([&] { enviar("x", "y", "z", aj); }), "");
  const auto m = s.esperar_mensaje();
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)["usuario"].is_null());
}

TEST_F(ConSmtp, ConexionRechazadaOServidorMudo) {
  // Nothing listens on a port that has just been found free, so the connection is refused at once.
  const int cerrado = pruebas::puerto_libre();
  Json aj = {{"smtp_servidor", "127.0.0.1"}, {"smtp_puerto", cerrado}, {"correo_destinatario", "a@b.es"}};
  EXPECT_EQ(fallo([&] { enviar("x", "y", "z", aj); }),
            "No se puede conectar con 127.0.0.1:" + std::to_string(cerrado) + ". Revisa el servidor y el puerto.");

  // A server that takes the connection and never greets: the time limit ends it.
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  using socklen_t = int;
#else
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  // The port stays at zero, so the system picks a free one, and getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Once it listens, the system completes incoming connections by itself, without any accept. The
  // client gets through and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  const int mudo = ntohs(a.sin_port);
  // Replaces the 10 s of the fixture so that the silent server costs only about a second; the
  // fixture's destructor clears it.
  usar_transporte_correo({1s});
  aj["smtp_puerto"] = mudo;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fallo([&] { enviar("x", "y", "z", aj); }),
            "No se puede conectar con 127.0.0.1:" + std::to_string(mudo) + ". Revisa el servidor y el puerto.");
  // A loose bound: it proves that the wait ends, not how exact the limit is.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
#ifdef _WIN32
  ::closesocket(s);
  WSACleanup();
#else
  ::close(s);
#endif
}

// ---- Against a scripted server that refuses one chosen step ----

DatosEjecucion una_ejecucion();

// Filled in by position in the cases: {"", "", "rcpt", "550 ..."} offers no AUTH and refuses the
// first RCPT with that reply. An empty Guion accepts everything.
struct Guion {
  std::string mecanismos;  // AUTH offered when not empty
  std::string clave;       // the good password
  std::string rechazar;    // auth, mail, rcpt, datos, fin; nothing when empty
  std::string respuesta;   // the reply of the refused step
};

class ServidorGuion {
 public:
  explicit ServidorGuion(const Guion& g) {
    if (!pruebas::existe_programa(pruebas::PYTHON_DEBIAN)) return;
    // Same scheme as in ServidorSmtp: up to three ports are tried, and listo_ stays false when
    // none works.
    for (int intento = 0; intento < 3 && !listo_; ++intento) {
      puerto_ = pruebas::puerto_libre();
      std::vector<std::string> argv = {pruebas::PYTHON_DEBIAN,
                                       pruebas::ruta_unix(pruebas::carpeta_peers() / "servidor_smtp_guion.py"),
                                       "--puerto", std::to_string(puerto_), "--registro",
                                       pruebas::ruta_unix(ordenes_), "--clave", g.clave};
      if (!g.mecanismos.empty()) argv.insert(argv.end(), {"--mecanismos", g.mecanismos});
      if (!g.rechazar.empty()) argv.insert(argv.end(), {"--rechazar", g.rechazar, "--respuesta", g.respuesta});
      registro_ = carpeta_ / ("guion-" + std::to_string(intento) + ".log");
      proceso_ = std::make_unique<pruebas::Proceso>(argv, registro_);
      listo_ = dice_que_escucha(*proceso_, registro_, puerto_);
    }
  }
  bool listo() const { return listo_; }
  int puerto() const { return puerto_; }
  std::string registro() const { return registro_.empty() ? "" : pruebas::leer(registro_); }

  // The commands received, each cut to its verb ("MAIL", "RCPT", "."), and
  // the credential lines of the script as they are.
  std::vector<std::string> ordenes() const {
    std::vector<std::string> r;
    // No file means that no command has been received, which is an answer and not an error.
    if (!fs::exists(ordenes_)) return r;
    std::istringstream in(pruebas::leer(ordenes_));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("usuario=", 0) == 0 || l.rfind("clave=", 0) == 0 || l.rfind("AUTH ", 0) == 0) {
        r.push_back(l);
      } else {
        // A line without a space, such as QUIT or the final dot, is kept whole, since find then
        // gives npos.
        r.push_back(l.substr(0, l.find(' ')));
      }
    }
    return r;
  }

 private:
  pruebas::CarpetaTemporal carpeta_;
  // Initialised from carpeta_, so it has to be declared after it.
  fs::path ordenes_ = carpeta_ / "ordenes.txt";
  int puerto_ = 0;
  fs::path registro_;
  std::unique_ptr<pruebas::Proceso> proceso_;
  bool listo_ = false;
};

using Ordenes = std::vector<std::string>;

TEST_F(ConSmtp, UnRechazoLlegaConLasPalabrasDelServidor) {
  const std::string rechazado = "El servidor de correo ha rechazado el mensaje: ";
  struct Caso {
    const char* nombre;
    Guion guion;
    std::string esperado;
    Ordenes ordenes;
  };
  // RCPT comes twice because the settings name two recipients, and the dot closes the data.
  const Ordenes todo = {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", ".", "QUIT"};
  // After a refusal the client must send QUIT and nothing else: when the first RCPT fails, the
  // second is not tried, and a passing 451 is neither retried nor worded differently. A reply of
  // several lines is joined with blanks and keeps its code once, so "550-5.7.1 Mensaje no
  // aceptado." and "550 5.7.1 Véase la política" become one line that starts with a single 550.
  const std::vector<Caso> casos = {
      {"el remitente", {"", "", "mail", "553 5.7.1 <ana@ejemplo.es>: Sender address rejected: not owned by user"},
       rechazado + "553 5.7.1 <ana@ejemplo.es>: Sender address rejected: not owned by user",
       {"EHLO", "MAIL", "QUIT"}},
      {"un destinatario", {"", "", "rcpt", "550 5.1.1 <ana@ejemplo.es>: Recipient address rejected: User unknown"},
       rechazado + "550 5.1.1 <ana@ejemplo.es>: Recipient address rejected: User unknown",
       {"EHLO", "MAIL", "RCPT", "QUIT"}},
      {"la orden DATA", {"", "", "datos", "554 5.5.1 Error: no valid recipients"},
       rechazado + "554 5.5.1 Error: no valid recipients", {"EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"}},
      {"el mensaje tras los datos", {"", "", "fin", "554 5.7.1 Message rejected: spam score too high"},
       rechazado + "554 5.7.1 Message rejected: spam score too high", todo},
      {"una negativa pasajera", {"", "", "rcpt", "451 4.3.0 Temporary lookup failure, try later"},
       rechazado + "451 4.3.0 Temporary lookup failure, try later", {"EHLO", "MAIL", "RCPT", "QUIT"}},
      {"una respuesta de varias líneas", {"", "", "fin", "550-5.7.1 Mensaje no aceptado.\n550 5.7.1 Véase la política"},
       rechazado + "550 5.7.1 Mensaje no aceptado. 5.7.1 Véase la política", todo},
      {"nada rechazado", {}, "", todo},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ServidorGuion s(c.guion);
    if (!s.listo()) TRESOL_FALTA_PEER("servidor SMTP de guion (python3): " + s.registro());
    // Typed settings: blanks of any kind around them go.
    const Json aj = {{"smtp_servidor", "\u00A0127.0.0.1\u3000"},
                     {"smtp_puerto", s.puerto()},
                     {"smtp_seguridad", "ninguna"},
                     {"correo_destinatario", "\u2003ana@ejemplo.es, luis@ejemplo.es\u00A0"}};
    // An empty expected text stands for success, as in the last case.
    EXPECT_EQ(fallo([&] { enviar_prueba(aj); }), c.esperado);
    EXPECT_EQ(s.ordenes(), c.ordenes);
  }
}

TEST_F(ConSmtp, ElAvisoDeFinDeCopiaDiceElRechazoDelServidor) {
  ServidorGuion s({"", "", "rcpt", "550 5.1.1 <ana@ejemplo.es>: Recipient address rejected: User unknown"});
  if (!s.listo()) TRESOL_FALTA_PEER("servidor SMTP de guion (python3): " + s.registro());
  guardar({{"smtp_servidor", "127.0.0.1"},
           {"smtp_puerto", s.puerto()},
           {"smtp_seguridad", "ninguna"},
           {"correo_destinatario", "ana@ejemplo.es"},
           {"correo_activo", true}});
  auto lista = std::make_shared<ListaAvisos>();
  usar_lista_avisos(lista);
  // Adds the notice of the finished copy itself; the mail goes out on another thread, so its
  // failure cannot be read straight after this call.
  fin_de_copia("Fotos", una_ejecucion());
  // The summary's thread adds the notice of its failure; wait for it a bounded time.
  const auto fin = std::chrono::steady_clock::now() + 20s;
  while (lista->desde(0).avisos.size() < 2 && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(10ms);
  // Taken away before the assertions, because a failed ASSERT leaves the test at once and the list
  // would stay in use for the next one.
  usar_lista_avisos(nullptr);
  const auto d = lista->desde(0);
  ASSERT_EQ(d.avisos.size(), 2u);
  // The first notice is that of the copy, so the one about the mail comes second.
  EXPECT_EQ(d.avisos[1].titulo, "No se ha podido enviar el correo");
  EXPECT_EQ(d.avisos[1].texto,
            "El servidor de correo ha rechazado el mensaje: 550 5.1.1 <ana@ejemplo.es>: Recipient address "
            "rejected: User unknown");
}

TEST_F(ConSmtp, ElInicioDeSesionTerminaSiempreConQuit) {
  const std::string credenciales =
      "El servidor no acepta el usuario o la contraseña. Con Gmail o Outlook hace falta una contraseña de "
      "aplicación, no la contraseña normal.";
  struct Caso {
    const char* nombre;
    Guion guion;
    std::string esperado;
    Ordenes ordenes;
  };
  // PLAIN is chosen when both methods are offered, and LOGIN when it stands alone. "clave=ok" in
  // the refused cases shows that the right password arrived, so the refusal comes from the script.
  // With no usable method, or no AUTH at all, the client leaves after EHLO without sending the
  // user's name.
  const std::vector<Caso> casos = {
      {"PLAIN rechazado", {"PLAIN LOGIN", "buena", "auth", "535 5.7.8 Error: authentication failed"}, credenciales,
       {"EHLO", "AUTH PLAIN", "usuario=yo@ejemplo.es", "clave=ok", "QUIT"}},
      {"LOGIN rechazado", {"LOGIN", "buena", "auth", "535 5.7.8 Error: authentication failed"}, credenciales,
       {"EHLO", "AUTH LOGIN", "usuario=yo@ejemplo.es", "clave=ok", "QUIT"}},
      {"LOGIN aceptado", {"LOGIN", "buena ñ", "", ""}, "",
       {"EHLO", "AUTH LOGIN", "usuario=yo@ejemplo.es", "clave=ok", "MAIL", "RCPT", "DATA", ".", "QUIT"}},
      {"ningún método conocido", {"GSSAPI NTLM", "", "", ""},
       "El servidor de correo no ofrece ningún método de inicio de sesión que Tresol pueda usar.",
       {"EHLO", "QUIT"}},
      {"sin AUTH",
       {"", "", "", ""},
       "El servidor de correo no ofrece iniciar sesión (AUTH); no se ha enviado el mensaje. Revisa la seguridad o "
       "deja el usuario vacío.",
       {"EHLO", "QUIT"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    ServidorGuion s(c.guion);
    if (!s.listo()) TRESOL_FALTA_PEER("servidor SMTP de guion (python3): " + s.registro());
    const Json aj = {{"smtp_servidor", "127.0.0.1"},
                     {"smtp_puerto", s.puerto()},
                     {"smtp_seguridad", "ninguna"},
                     {"smtp_usuario", "yo@ejemplo.es"},
                     {"smtp_clave", base::cifrar(c.guion.clave.empty() ? "x" : c.guion.clave)},
                     {"correo_destinatario", "ana@ejemplo.es"}};
    EXPECT_EQ(fallo([&] { enviar("x", "y", "z", aj); }), c.esperado);
    EXPECT_EQ(s.ordenes(), c.ordenes);
  }
}

// The figures fit together so that the summary can be checked by hand: 10 copied, 108 unchanged
// and 2 in use make the 120 looked at. 3725 s is 1 h, 2 min and 5 s, shown as 1 h 2 min. The
// message holds characters that HTML has to escape.
DatosEjecucion una_ejecucion() {
  DatosEjecucion e;
  e.estado = "avisos";
  e.motivo = "manual";
  e.inicio = 1700000000;
  e.fin = 1700000000 + 3725;
  e.revisados = 120;
  e.copiados = 10;
  e.omitidos = 108;
  e.bloqueados = 2;
  e.errores = 0;
  e.bytes_origen = 1000;
  e.bytes_destino = 250;
  e.mensaje = "2 ficheros en uso <a> & más";
  return e;
}

TEST_F(ConSmtp, ElResumenDeUnaCopia) {
  LEVANTAR(s, OpcionesSmtp{});
  guardar(ajustes(s, "ninguna"));

  std::tm tm{};
  // The start is formatted in local time, as in the mail, so the expected text suits any time
  // zone.
  const std::time_t t = 1700000000;
  ::localtime_r(&t, &tm);
  char inicio[32];
  std::strftime(inicio, sizeof inicio, "%d/%m/%Y %H:%M", &tm);

  DatosEjecucion e = una_ejecucion();
  ASSERT_EQ(fallo([&] { enviar_resumen("Fotos <casa>", e); }), "");
  auto m = s.esperar_mensaje();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["asunto"], "Tresol · Fotos <casa>: Con avisos");
  // The plain part carries the name and the message as they are, while the HTML part below needs
  // them escaped. Going from 1000 to 250 bytes saves 750 of 1000, hence the 75 %.
  const std::string plano = std::string("Copia: Fotos <casa>\nResultado: Con avisos\nInicio: ") + inicio +
                            "\nDuración: 1 h 2 min\nFicheros revisados: 120\nCopiados: 10\n"
                            "Sin cambios (no se copian): 108\nEn uso (se reintentan): 2\nErrores: 0\n"
                            "Datos copiados: 1000 B\nOcupan en el destino: 250 B\nAhorro por compresión: 75 %\n\n"
                            "2 ficheros en uso <a> & más";
  EXPECT_EQ((*m)["partes"][0]["texto"], plano);
  const std::string html = (*m)["partes"][1]["texto"];
  // The colour depends on the state: this one goes with "avisos", and the cancelled copy of the
  // next test gets another.
  EXPECT_NE(html.find("background:#D1942D22;color:#D1942D"), std::string::npos);
  EXPECT_NE(html.find(">Con avisos</div>"), std::string::npos);
  EXPECT_NE(html.find(">Fotos &lt;casa&gt;</td>"), std::string::npos);
  EXPECT_NE(html.find("color:#6B4A0E'>2 ficheros en uso &lt;a&gt; &amp; más</p></td></tr>"), std::string::npos);
  EXPECT_NE(html.find(">75 %</td>"), std::string::npos);
}

TEST_F(ConSmtp, ResumenSinDatosNiMensaje) {
  LEVANTAR(s, OpcionesSmtp{});
  guardar(ajustes(s, "ninguna"));
  DatosEjecucion e = una_ejecucion();
  e.estado = "cancelada";
  // With nothing read there is no saving to work out, so that row has to be left out instead of
  // dividing by zero.
  e.bytes_origen = 0;
  e.bytes_destino = 0;
  e.mensaje = "";
  e.fin = 0;  // not known: counted up to now
  // Just over a minute, so a slow run may show a few seconds more. For that reason only the "1
  // min" part is compared below.
  e.inicio = base::ahora() - 61;
  ASSERT_EQ(fallo([&] { enviar_resumen("Fotos", e); }), "");
  auto m = s.esperar_mensaje();
  ASSERT_TRUE(m);
  const std::string plano = (*m)["partes"][0]["texto"];
  // The rows are joined without a line end after the last, so eleven rows hold ten. The summary
  // with data has a twelfth for the saving, and an empty message adds neither a blank line nor
  // text.
  EXPECT_EQ(std::count(plano.begin(), plano.end(), '\n'), 10) << plano;  // eleven rows
  EXPECT_EQ(plano.find("Ahorro"), std::string::npos);
  EXPECT_NE(plano.find("Duración: 1 min"), std::string::npos) << plano;
  EXPECT_NE(plano.find("Resultado: Cancelada\n"), std::string::npos);
  const std::string html = (*m)["partes"][1]["texto"];
  EXPECT_NE(html.find("background:#5F6B7A22"), std::string::npos);
  // Without a message, the HTML must not contain its paragraph either, not even an empty one.
  EXPECT_EQ(html.find("<p style"), std::string::npos);
}

TEST_F(ConSmtp, LaPruebaUsaLaContrasenaRecienEscrita) {
  LEVANTAR(s, (OpcionesSmtp::con("starttls").cuenta("yo", "nueva")));
  // The stored password is wrong for this server, so the message can only arrive if the one laid
  // over it is used.
  base::guardar_ajuste("smtp_clave", base::cifrar("vieja"));
  base::guardar_ajuste("smtp_usuario", "yo");
  // What the test route builds: the stored settings overlaid with the form.
  Json aj = base::ajustes();
  const Json del_formulario = ajustes(s, "starttls");
  // The form's values win, and keys it lacks keep what was stored. That is how the user "yo" gets
  // through to the login.
  for (const auto& [k, v] : del_formulario.items()) aj[k] = v;
  aj["smtp_clave"] = base::cifrar("nueva");
  ASSERT_EQ(fallo([&] { enviar_prueba(aj); }), "");
  ASSERT_TRUE(s.esperar_mensaje());
}

TEST_F(ConSmtp, ElFinDeUnaCopiaEnviaElResumen) {
  LEVANTAR(s, OpcionesSmtp{});
  guardar(ajustes(s, "ninguna"));
  // The summary is mailed only with this switch on; the other settings alone are not what this
  // test relies on.
  base::guardar_ajuste("correo_activo", true);
  auto lista = std::make_shared<ListaAvisos>();
  usar_lista_avisos(lista);
  fin_de_copia("Fotos", una_ejecucion());
  // Waiting for the message first gives the sending thread time to do its work before the list is
  // taken away.
  const auto m = s.esperar_mensaje();
  usar_lista_avisos(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["asunto"], "Tresol · Fotos: Con avisos");
  const auto d = lista->desde(0);
  // One notice only, that of the copy: a second would mean that the mail had failed.
  ASSERT_EQ(d.avisos.size(), 1u);
  EXPECT_EQ(d.avisos[0].titulo, "Fotos: con avisos");
}

}  // namespace
}  // namespace tresol::servicios
