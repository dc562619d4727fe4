/*
 * Tests the Azure destination, first by parsing configurations with no network, then against an
 * Azurite emulator, and last against servers with a foreign certificate or no answer. The shared
 * conformance suite runs over the same destination with an account key and with a SAS address.
 * Emulator tests mostly work in containers with freshly numbered names, so they do not see each
 * other's blobs. The test CA and the test wait are set through free functions, so the tests that
 * change them put them back at their end.
 */
#include "destinos/azure.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/secretos.h"
#include "comun/comun.h"
#include "comun/tls.h"
#include "destinos/conformidad.h"
#include "destinos/servidores.h"

namespace tresol::destinos {
namespace {

namespace fs = std::filesystem;
using pruebas::CarpetaTemporal;
using pruebas::CertificadoTls;
using pruebas::Conformidad;
using pruebas::Azurite;
using pruebas::Proceso;
using pruebas::azurite;
using pruebas::programa_azurite;
const std::string& CUENTA = pruebas::CUENTA_DESARROLLO;
const std::string& CLAVE = pruebas::CLAVE_DESARROLLO;

// One counter serves every base name, so a number is not reused within the program: "banco1" may
// be followed by "sas2".
std::string nombre_nuevo(const std::string& base) {
  static std::atomic<int> n{0};
  return base + std::to_string(++n);
}

Json config(const std::string& cadena, const std::string& contenedor, const std::string& carpeta = "") {
  return Json{{"cadena", cadena}, {"contenedor", contenedor}, {"carpeta", carpeta}};
}

// A container that every bench shares, made once; each object writes under a
// prefix of its own.
const std::string CONTENEDOR = "conformidad";

// Returns null when there is no emulator, with the reason left in `falta` by azurite(). Otherwise
// each call gives a new object with its own folder prefix.
std::unique_ptr<Destino> nuevo_con_clave(std::string& falta) {
  Azurite* a = azurite(falta);
  if (!a) return nullptr;
  // The comma expression runs probar(), which creates the container, and then yields true. Being a
  // static initialiser it runs once, but if probar() throws, the next call tries again.
  static const bool hecho = (Azure(config(a->cadena(), CONTENEDOR)).probar(), true);
  (void)hecho;
  return crear("azure", config(a->cadena(), CONTENEDOR, nombre_nuevo("banco")));
}

std::unique_ptr<Destino> nuevo_con_sas(std::string& falta) {
  Azurite* a = azurite(falta);
  if (!a) return nullptr;
  // The container is prepared with the account key because a signature cannot create it: probar()
  // with a SAS only reports the 404.
  static const bool hecho = (Azure(config(a->cadena(), CONTENEDOR)).probar(), true);
  (void)hecho;
  // The container is left blank here since the SAS address already names it.
  return crear("azure", config(a->sas(CONTENEDOR, "rcwdl"), "", nombre_nuevo("sas")));
}

// Each conformance test runs once per bench, so a difference between the two ways of signing
// requests shows up under its own test name.
INSTANTIATE_TEST_SUITE_P(Azure, Conformidad,
                         ::testing::Values(pruebas::BancoDestino{"azurite_clave", nuevo_con_clave},
                                           pruebas::BancoDestino{"azurite_sas", nuevo_con_sas}),
                         pruebas::nombre_banco);

// --- Reading the configuration -------------------------------------------------

TEST(AzureConfiguracion, CadenaDeConexion) {
  struct Caso {
    std::string cadena, cuenta, clave, base;
  };
  // AccountKey is base64 and clave() gives the decoded bytes. The first case shows the defaults:
  // https and the core.windows.net suffix. The third shows that white space inside the key and
  // slashes at the end of BlobEndpoint are dropped.
  const Caso casos[] = {
      {"AccountName=cuenta;AccountKey=YWJj", "cuenta", "abc", "https://cuenta.blob.core.windows.net"},
      {"  DefaultEndpointsProtocol=http;AccountName=c;AccountKey=YWJj;EndpointSuffix=core.chinacloudapi.cn ",
       "c", "abc", "http://c.blob.core.chinacloudapi.cn"},
      {"AccountName=c;AccountKey=YW Jj\n;BlobEndpoint=http://127.0.0.1:10000/c///", "c", "abc",
       "http://127.0.0.1:10000/c"},
      // A later piece wins; names keep their case; pieces without "=" are skipped.
      {"AccountName=a;AccountName=b;accountname=z;suelto;AccountKey=YWJj=;x", "b", "abc",
       "https://b.blob.core.windows.net"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cadena);
    Azure a(Json{{"cadena", c.cadena}});
    EXPECT_EQ(a.cuenta(), c.cuenta);
    EXPECT_EQ(a.clave(), c.clave);
    EXPECT_EQ(a.base(), c.base);
    EXPECT_EQ(a.sas(), "");
    // No container was configured in these cases, so the default name applies.
    EXPECT_EQ(a.contenedor(), "tresol");
  }
}

TEST(AzureConfiguracion, DireccionConFirma) {
  struct Caso {
    std::string cadena, contenedor, base, sas, cuenta;
  };
  // Only the first path segment names the container: "/Copias/x/y" gives "Copias", and "x/y" and
  // the fragment are dropped. The query stays percent-encoded as it came, because the signature
  // must be sent unchanged. The account is the host up to its first dot, hence "127" for
  // 127.0.0.1.
  const Caso casos[] = {
      {"HTTPS://Cuenta.blob.core.windows.net/Copias/x/y?sv=2021-08-06&sig=a%2Bb%3D#frag", "Copias",
       "https://Cuenta.blob.core.windows.net", "sv=2021-08-06&sig=a%2Bb%3D", "Cuenta"},
      {"https://cuenta.blob.core.windows.net?sp=r", "propio", "https://cuenta.blob.core.windows.net",
       "sp=r", "cuenta"},
      {"http://127.0.0.1:10000/", "propio", "http://127.0.0.1:10000", "", "127"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cadena);
    // The configured container counts only when the address has none. It is trimmed and put in
    // lower case, so " Propio " becomes "propio", while a name taken from the address keeps its
    // case.
    Azure a(Json{{"cadena", c.cadena}, {"contenedor", " Propio "}});
    EXPECT_EQ(a.contenedor(), c.contenedor);
    EXPECT_EQ(a.base(), c.base);
    EXPECT_EQ(a.sas(), c.sas);
    EXPECT_EQ(a.cuenta(), c.cuenta);
    EXPECT_EQ(a.clave(), "");
  }
}

TEST(AzureConfiguracion, CadenasQueNoSirven) {
  const std::string pega =
      "Pega la cadena de conexión de la cuenta de almacenamiento o una URL SAS del contenedor.";
  const std::string clave = "La clave de la cuenta de Azure no es válida.";
  // Two messages are told apart: `pega` when a needed piece is absent or empty, `clave` when a key
  // is there but is not valid base64. "abc" falls in the second group, as three characters without
  // padding are no complete base64 group.
  const std::pair<Json, std::string> casos[] = {
      {Json(), pega},
      {"", pega},
      {"   ", pega},
      {"?sv=2021-08-06&sig=abc", pega},  // a bare signature is no address
      {"sv=2021-08-06&sig=abc", pega},
      {"AccountName=c", pega},
      {"AccountKey=YWJj", pega},
      {"AccountName=c;AccountKey=", pega},
      {"AccountName=c;AccountKey=abc", clave},
      {"AccountKey=abcde;AccountName=", clave},  // the key is looked at first
  };
  for (const auto& [cadena, mensaje] : casos) {
    // The JSON form keeps null, an empty string and blanks distinguishable in a failure message.
    SCOPED_TRACE(cadena.dump());
    try {
      Azure a(Json{{"cadena", cadena}});
      ADD_FAILURE() << "debía rechazarse";
    } catch (const ErrorDestino& e) {
      EXPECT_EQ(e.what(), mensaje);
    }
  }
}

TEST(AzureConfiguracion, NombresDeBlob) {
  struct Caso {
    Json contenedor, carpeta;
    std::string rel, ruta;
  };
  // The path is container, folder and relative name, with UTF-8 bytes percent-encoded and "/"
  // kept. The container is trimmed and lowered. The folder loses only its outer slashes: "/ d /"
  // keeps its blanks and gives "%20d%20". A double slash inside the relative name is kept as well.
  const Caso casos[] = {
      {nullptr, nullptr, "a/b.txt.xz", "/tresol/a/b.txt.xz"},
      {" Copias ", "/copias/", "pc/x", "/copias/copias/pc/x"},
      {"c", "", "x", "/c/x"},
      {"c", " d ", "x", "/c/%20d%20/x"},
      {"c", "/ d /", "x", "/c/%20d%20/x"},
      {"c", nullptr, "Año 2024/ñandú €.txt", "/c/A%C3%B1o%202024/%C3%B1and%C3%BA%20%E2%82%AC.txt"},
      {"c", nullptr, "~-._/a+b=c&d#e?f%", "/c/~-._/a%2Bb%3Dc%26d%23e%3Ff%25"},
      {"c", nullptr, "a//b", "/c/a//b"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.rel);
    Json cfg{{"cadena", "AccountName=c;AccountKey=YWJj"}};
    // A null case leaves the key out altogether, which exercises the defaults: container "tresol"
    // and no folder.
    if (!c.contenedor.is_null()) cfg["contenedor"] = c.contenedor;
    if (!c.carpeta.is_null()) cfg["carpeta"] = c.carpeta;
    EXPECT_EQ(Azure(cfg)._blob(c.rel), c.ruta);
  }
  // Azure requires the block ids of one blob to have equal length, so the ids for 0 and 1 differ
  // only in their digits.
  EXPECT_EQ(id_bloque(0), "dHJlc29sMDAwMDAwMDA=");
  EXPECT_EQ(id_bloque(1), "dHJlc29sMDAwMDAwMDE=");
  EXPECT_EQ(fecha_http(1628240823), "Fri, 06 Aug 2021 09:07:03 GMT");
}

// --- Against the emulator -------------------------------------------------------

class AzureAzurite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string falta;
    emulador = azurite(falta);
    if (!emulador) TRESOL_FALTA_PEER(falta);
  }
  fs::path fichero(const std::string& nombre, const std::string& contenido) {
    return pruebas::escribir(local / nombre, contenido);
  }
  // Every download goes to the same local file, so a second call in a test replaces the first
  // result.
  std::string bajar(Destino& d, const std::string& rel) {
    d.descargar(rel, local / "bajado");
    return pruebas::leer(local / "bajado");
  }
  // A container of its own, created.
  Json contenedor_nuevo(const std::string& carpeta = "") {
    const Json c = config(emulador->cadena(), nombre_nuevo("prueba"), carpeta);
    // With an account key, probar() creates the missing container. The Json is returned rather
    // than the object so that a test can build several clients from it or alter a field.
    Azure(c).probar();
    return c;
  }
  // The blocks of a blob ("committed" or "uncommitted"): (id, size), in order.
  static std::vector<std::pair<std::string, std::string>> bloques(
      const Azure& a, const std::string& rel, const std::string& cuales = "committed") {
    // Asks the service itself what it holds, so the tests check the stored blocks and not what the
    // client believes it sent.
    const std::string xml =
        a._pedir("GET", a._blob(rel), {{"comp", "blocklist"}, {"blocklisttype", cuales}}).cuerpo;
    std::vector<std::pair<std::string, std::string>> r;
    // Gives the text between the two tags and leaves `i` at the closing one, so the next call
    // continues from there. Both tags must be present after `i`.
    auto entre = [&xml](const std::string& a, const std::string& b, std::size_t& i) {
      const std::size_t p = xml.find(a, i) + a.size();
      i = xml.find(b, p);
      return xml.substr(p, i - p);
    };
    for (std::size_t i = xml.find("<Block>"); i != std::string::npos; i = xml.find("<Block>", i)) {
      // The name is read in a statement of its own because both calls move `i`, and C++ does not
      // fix the order in which arguments are evaluated.
      std::string nombre = entre("<Name>", "</Name>", i);
      r.emplace_back(std::move(nombre), entre("<Size>", "</Size>", i));
    }
    return r;
  }
  // Compares only the start of the message, as the rest may come from the server or the system. An
  // exception of another type is not caught here and fails the test.
  static void espera_error(const std::function<void()>& f, const std::string& empieza) {
    try {
      f();
      ADD_FAILURE() << "debía fallar con " << empieza;
    } catch (const ErrorDestino& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(empieza)) << e.what();
    }
  }

  Azurite* emulador = nullptr;
  CarpetaTemporal local;
};

TEST_F(AzureAzurite, ProbarCreaElContenedorSoloConLaClaveDeLaCuenta) {
  const std::string nombre = nombre_nuevo("nuevo");
  // With a signature the missing container is reported, not created.
  Azure sas(config(emulador->sas(nombre, "rcwdl"), ""));
  espera_error([&] { sas.probar(); }, "Azure: el servidor respondió 404 ");
  // The blanks around the name check trimming: the messages below show it without them.
  Azure clave(config(emulador->cadena(), " " + nombre + " "));
  EXPECT_EQ(clave.probar(), "Contenedor \"" + nombre + "\" creado en la cuenta devstoreaccount1.");
  EXPECT_EQ(clave.probar(), "Conectado a la cuenta devstoreaccount1, contenedor " + nombre + ".");
  // The same object that met the 404 now connects, so the missing container was its only obstacle.
  EXPECT_EQ(sas.probar(), "Conectado a la cuenta devstoreaccount1, contenedor " + nombre + ".");
}

TEST_F(AzureAzurite, LosFicherosGrandesVanEnBloquesDeTamanoFijoConIdsEnOrden) {
  Azure a(contenedor_nuevo("bloques"));
  // Exactly TROZO bytes is the largest size sent in a single request. Such a blob has no committed
  // block list, which is why the list is expected empty.
  const std::string justo(TROZO, 'j');
  a.subir(fichero("justo", justo), "justo.bin");
  EXPECT_TRUE(bloques(a, "justo.bin").empty()) << "hasta TROZO bytes va de una vez";
  // EXPECT_EQ would print both contents on a failure, and they are TROZO bytes long.
  EXPECT_TRUE(bajar(a, "justo.bin") == justo);

  // One byte more switches to blocks: the first is full and the second holds the single byte left.
  const std::string mas(TROZO + 1, 'm');
  a.subir(fichero("mas", mas), "mas.bin");
  const std::vector<std::pair<std::string, std::string>> esperados{
      {"dHJlc29sMDAwMDAwMDA=", std::to_string(TROZO)}, {"dHJlc29sMDAwMDAwMDE=", "1"}};
  EXPECT_EQ(bloques(a, "mas.bin"), esperados);
  EXPECT_TRUE(bajar(a, "mas.bin") == mas);
}

TEST_F(AzureAzurite, UnCorteEnMedioDeLosBloquesDejaElBlobAnterior) {
  if (!fs::exists(pruebas::PYTHON_DEBIAN)) TRESOL_FALTA_PEER(pruebas::PYTHON_DEBIAN);
  const Json directo = contenedor_nuevo();
  Azure a(directo);
  a.subir(fichero("v1", "la copia anterior"), "obj.bin");

  // A relay that breaks off once the first block and part of the second are through.
  const int puerto = pruebas::puerto_libre();
  Proceso relevo({pruebas::PYTHON_DEBIAN, pruebas::ruta_unix(pruebas::carpeta_peers() / "proxy_corte.py"),
                  "--puerto", std::to_string(puerto), "--destino", std::to_string(emulador->puerto),
                  "--corte", std::to_string(TROZO + TROZO / 2)},
                 local / "relevo.log");
  // Without this wait the upload could fail with ErrorRed just because the relay was not listening
  // yet.
  ASSERT_TRUE(pruebas::esperar_puerto(puerto));
  Json cortado = directo;
  // Only the port changes, so `cortado` reaches the same container through the relay while `a`
  // keeps talking to the emulator directly.
  cortado["cadena"] = emulador->cadena(puerto);
  // This makes three blocks of TROZO, TROZO and 10 bytes. The relay breaks at one and a half
  // TROZO, inside the second.
  const fs::path grande = fichero("v2", std::string(2 * TROZO + 10, 'g'));
  EXPECT_THROW(Azure(cortado).subir(grande, "obj.bin"), ErrorRed);

  // Uploaded blocks replace a blob's content only once their list is committed, and the cut comes
  // before that.
  EXPECT_TRUE(bajar(a, "obj.bin") == "la copia anterior");
  const std::vector<std::pair<std::string, std::string>> enviados{
      {id_bloque(0), std::to_string(TROZO)}};
  EXPECT_EQ(bloques(a, "obj.bin", "uncommitted"), enviados) << "el corte llega en el segundo bloque";
  // The blocks left behind do not disturb the next upload.
  a.subir(grande, "obj.bin");
  EXPECT_TRUE(bajar(a, "obj.bin") == pruebas::leer(grande));
}

TEST_F(AzureAzurite, CredencialesRechazadas) {
  const Json c = contenedor_nuevo();
  const std::string nombre = c.at("contenedor").get<std::string>();
  Azure(c).subir(fichero("x", "x"), "x.txt");
  // Valid base64, so the constructor accepts the key and the refusal has to come from the server.
  const std::string otra_clave = base::codificar_base64(std::string(64, 'k'));
  const std::string prohibido = "Azure: el servidor respondió 403 ";

  Azure mala(config(emulador->cadena(0, otra_clave), nombre));
  espera_error([&] { mala.probar(); }, prohibido);
  espera_error([&] { mala.subir(fichero("y", "y"), "y.txt"); }, prohibido);

  // "rl" grants reading and listing: probar() and the download work, while writing and deleting
  // get a 403.
  Azure lectura(config(emulador->sas(nombre, "rl"), ""));
  EXPECT_FALSE(lectura.probar().empty());
  EXPECT_EQ(bajar(lectura, "x.txt"), "x");
  espera_error([&] { lectura.subir(fichero("y", "y"), "y.txt"); }, prohibido);
  espera_error([&] { lectura.borrar("x.txt"); }, prohibido);

  // All the permissions are granted here, so the past expiry date alone causes the refusal.
  Azure caducada(config(emulador->sas(nombre, "rcwdl", "2020-01-01T00:00:00Z"), ""));
  espera_error([&] { caducada.probar(); }, prohibido);
  espera_error([&] { caducada.subir(fichero("y", "y"), "y.txt"); }, prohibido);

  std::string falsa = emulador->sas(nombre, "rcwdl");
  // Keeps the address up to and including "sig=" and puts another signature there, with the 32
  // bytes of an HMAC-SHA256, so it is wrong in value and not in length.
  falsa = falsa.substr(0, falsa.find("sig=") + 4) +
          cita_mas(base::codificar_base64(std::string(32, '\0')));
  espera_error([&] { Azure(config(falsa, "")).probar(); }, prohibido);

  EXPECT_EQ(bajar(*crear("azure", c), "x.txt"), "x") << "nada de lo rechazado ha cambiado el blob";
}

// Which failures an upload meets concern the whole destination, so that a
// run stops instead of trying every file.
TEST_F(AzureAzurite, LosFallosDelDestinoEnteroSeDistinguenDeLosDeUnBlob) {
  // An empty optional means that nothing was thrown. It equals neither true nor false, so a call
  // that unexpectedly succeeds fails either expectation.
  auto inalcanzable_al = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::optional<bool>(destinos::inalcanzable(e));
    }
    return std::optional<bool>();
  };
  const Json c = contenedor_nuevo();
  const std::string otra_clave = base::codificar_base64(std::string(64, 'k'));
  Azure mala(config(emulador->cadena(0, otra_clave), c.at("contenedor").get<std::string>()));
  // This container is never created: subir() does not make it, unlike probar() with the account
  // key.
  Azure sin_contenedor(config(emulador->cadena(), nombre_nuevo("nunca")));
  Azure cerrado(config(emulador->cadena(pruebas::puerto_libre()), "nadie"));
  Azure bien(c);
  const fs::path x = fichero("x", "x");
  EXPECT_EQ(inalcanzable_al([&] { mala.subir(x, "x.txt"); }), true);
  EXPECT_EQ(inalcanzable_al([&] { sin_contenedor.subir(x, "x.txt"); }), true);
  EXPECT_EQ(inalcanzable_al([&] { cerrado.subir(x, "x.txt"); }), true);
  EXPECT_EQ(inalcanzable_al([&] { cerrado.probar(); }), true);
  // A missing blob or an unreadable local file concerns one file only, so a run may go on with the
  // others.
  EXPECT_EQ(inalcanzable_al([&] { bien.descargar("no-existe.xz", local / "bajado"); }), false);
  EXPECT_EQ(inalcanzable_al([&] { bien.subir(local / "no-hay", "x.txt"); }), false);
}

TEST_F(AzureAzurite, DescargarUnBlobQueNoExisteNoTocaElFicheroLocal) {
  Azure a(contenedor_nuevo());
  const fs::path existente = fichero("existente", "no se toca");
  // The local file may be opened for writing only once the server has accepted the request;
  // otherwise a 404 would leave it truncated, or leave a new empty file in the second case.
  espera_error([&] { a.descargar("no-existe.xz", existente); }, "Azure: el servidor respondió 404 ");
  EXPECT_EQ(pruebas::leer(existente), "no se toca");
  EXPECT_THROW(a.descargar("no-existe.xz", local / "nuevo"), ErrorDestino);
  EXPECT_FALSE(fs::exists(local / "nuevo"));
}

TEST_F(AzureAzurite, SinConexionSoloProbarLoDiceEnCastellano) {
  const Json c = config(emulador->cadena(pruebas::puerto_libre()), "nadie");
  Azure a(c);
  // probar() turns the network failure into a message for the user. The other operations let
  // ErrorRed through, so callers can still tell a network failure by its type.
  espera_error([&] { a.probar(); }, "No se ha podido conectar con Azure: ");
  EXPECT_THROW(a.subir(fichero("x", "x"), "x.txt"), ErrorRed);
  EXPECT_THROW(a.borrar("x.txt"), ErrorRed);
  EXPECT_THROW(a.descargar("x.txt", local / "bajado"), ErrorRed);
  EXPECT_FALSE(fs::exists(local / "bajado"));
  // Plain http leaves this computer for no one.
  Azure fuera(config("DefaultEndpointsProtocol=http;AccountName=c;AccountKey=YWJj", "c"));
  EXPECT_THROW(fuera.probar(), ErrorDestino);
}

TEST(AzureHttps, ElCertificadoDelServicioSeComprueba) {
  if (!fs::exists(programa_azurite())) TRESOL_FALTA_PEER("azurite");
  if (!pruebas::hay_openssl()) TRESOL_FALTA_PEER("openssl");
  CarpetaTemporal carpeta;
  auto& ca = pruebas::autoridad_pruebas();
  // Must come before the first https request, since the system does not know this authority.
  ca_de_pruebas(ca.ca());
  const CertificadoTls bueno = ca.emitir("azurite", {"127.0.0.1", CUENTA + ".blob.localhost"});
  // The second authority issues for the same names, so the issuer is the only difference and a
  // rejection cannot be due to a name mismatch.
  pruebas::AutoridadPruebas otra(carpeta / "otra");
  const CertificadoTls ajeno = otra.emitir("ajeno", {"127.0.0.1", CUENTA + ".blob.localhost"});

  Azurite seguro(&bueno);
  Azure a(config(seguro.cadena(), "seguro"));
  EXPECT_EQ(a.probar(), "Contenedor \"seguro\" creado en la cuenta devstoreaccount1.");
  const fs::path f = pruebas::escribir(carpeta / "f", "por https");
  a.subir(f, "f.txt");
  // Checks that a SAS client accepts the certificate as well, by reading what the key client
  // wrote.
  Azure sas(config(seguro.sas("seguro", "rl"), ""));
  sas.descargar("f.txt", carpeta / "bajado");
  EXPECT_EQ(pruebas::leer(carpeta / "bajado"), "por https");

  Azurite falso(&ajeno);
  Azure b(config(falso.cadena(), "seguro"));
  try {
    b.probar();
    ADD_FAILURE() << "debía rechazar el certificado";
  } catch (const ErrorDestino& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("No se ha podido conectar con Azure: ")) << e.what();
  }
  // Takes the test authority away again for the tests that follow.
  ca_de_pruebas({});
}

// A port on 127.0.0.1 whose connections complete and never hear a byte.
class Mudo {
 public:
  // Listens but never calls accept(). The system completes connections from the backlog by itself,
  // so a client connects and can send, yet waits in vain for an answer.
  Mudo() {
#ifdef _WIN32
    // Winsock must be started before the first socket call; the destructor makes the matching
    // WSACleanup.
    WSADATA w;
    ::WSAStartup(MAKEWORD(2, 2), &w);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int n = sizeof(sockaddr_in);
#else
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    socklen_t n = sizeof(sockaddr_in);
#endif
    // The zeroed port lets the system choose a free one, and getsockname() reads it back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s_, 8), 0);
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n);
    puerto = ntohs(a.sin_port);
  }
  ~Mudo() {
#ifdef _WIN32
    ::closesocket(s_);
    ::WSACleanup();
#else
    ::close(s_);
#endif
  }
  // A copy would close the same socket twice.
  Mudo(const Mudo&) = delete;
  Mudo& operator=(const Mudo&) = delete;
  int puerto = 0;

 private:
#ifdef _WIN32
  SOCKET s_;
#else
  int s_;
#endif
};

TEST(AzureSinRespuesta, UnaConexionQueNoLlegaAEstablecersePideConectarEnCastellano) {
  // Over https the TLS handshake never ends: the listing could not be sent.
  // Over http the request went out and no answer came: that stays a network
  // error, as for the other requests.
  Mudo mudo;
  // Sets the wait that both cases have to run out; it must be in place before the first request.
  espera_azure_de_pruebas(1);
  struct Caso {
    const char* esquema;
    bool no_enviada;
  };
  for (const Caso& c : {Caso{"https", true}, Caso{"http", false}}) {
    SCOPED_TRACE(c.esquema);
    // BlobEndpoint points the client at the silent port instead of the account's public host, with
    // the account name as the first part of the path.
    const std::string cadena = std::string("DefaultEndpointsProtocol=") + c.esquema + ";AccountName=" + CUENTA +
                               ";AccountKey=" + CLAVE + ";BlobEndpoint=" + c.esquema + "://127.0.0.1:" +
                               std::to_string(mudo.puerto) + "/" + CUENTA;
    Azure a(config(cadena, "mudo"));
    try {
      a.probar();
      ADD_FAILURE() << "debía agotar la espera";
    } catch (const ErrorRed& e) {
      // The handler reached is the result under test: https must not arrive here, since its
      // request was never sent, while http must, marked as timed out.
      EXPECT_FALSE(c.no_enviada) << e.what();
      EXPECT_TRUE(e.tiempo_agotado()) << e.what();
    } catch (const ErrorDestino& e) {
      EXPECT_TRUE(c.no_enviada) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("No se ha podido conectar con Azure: Se ha agotado el tiempo de espera con 127.0.0.1")) << e.what();
    }
  }
  espera_azure_de_pruebas(0);
}

}  // namespace
}  // namespace tresol::destinos
