/*
 * Checks how stored passwords are protected and revealed, where the key file lives, and the Base64
 * coding underneath. The fixture sends the key to a path that does not exist yet, so each test
 * starts without one: cifrar creates it when first needed and descifrar just reads it. Failures
 * take different forms: cifrar throws ErrorCifrado, while descifrar returns an empty text for what
 * it cannot decrypt and throws ErrorDescodificar for damaged encoding. The tests of the key file
 * and of its permissions are built outside Windows only.
 */
#include "base/secretos.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <barrier>
#include <iostream>
#include <sstream>
#include <thread>

#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol;
using namespace tresol::base;

namespace {

// Points the module at a key inside the temporary folder for the length of one test. TearDown
// withdraws that path, which would otherwise stay set after its folder has gone.
class Secretos : public ::testing::Test {
 protected:
  void SetUp() override { usar_fichero_clave(clave); }
  void TearDown() override { usar_fichero_clave(std::nullopt); }

  pruebas::CarpetaTemporal t;
  // Initialised from t, so it must stay declared after it. Nothing creates config/tresol
  // beforehand; that is left to cifrar or to the test.
  const fs::path clave = t / "config" / "tresol" / "clave";
};

#ifndef _WIN32
// lstat describes a link itself and not its target, and the mask also keeps the setuid, setgid and
// sticky bits, so an unexpected one makes the comparison fail.
unsigned modo(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The protected text with one byte of its decoded payload changed.
std::string con_un_byte_cambiado(const std::string& protegido, size_t indice) {
  // indice counts bytes of the decoded payload, not characters of the Base64 text. Flipping one
  // bit guarantees a different byte, and at() throws if the position is out of range.
  const std::string prefijo = "aesgcm:";
  std::string datos = descodificar_base64(protegido.substr(prefijo.size()));
  datos.at(indice) ^= 0x01;
  return prefijo + codificar_base64(datos);
}

TEST_F(Secretos, IdaYVueltaDeTextosDeCualquierTipo) {
  // The explicit length 8 keeps the null character and what follows it; without it the string
  // would end at "con".
  const std::string casos[] = {"a", "   ", "contraseña €", std::string("con\0nulo", 8), std::string(5000, 'x')};
  for (const auto& s : casos) {
    SCOPED_TRACE(s.substr(0, 20));
    const std::string p = cifrar(s);
    EXPECT_TRUE(p.starts_with("aesgcm:"));
    for (unsigned char c : p) EXPECT_LT(c, 0x80);
    // A text as short as "a" can turn up in the Base64 by chance, so the search is made for longer
    // ones only.
    if (s.size() > 3) {
      EXPECT_EQ(p.find(s), std::string::npos);
    }
    EXPECT_NE(p, cifrar(s));  // a fresh nonce every time
    EXPECT_EQ(descifrar(p), s);
  }
}

TEST_F(Secretos, LaClaveEsPrivadaYSoloLaCreaCifrar) {
  EXPECT_EQ(cifrar(""), "");
  EXPECT_EQ(descifrar(""), "");
  EXPECT_FALSE(fs::exists(clave.parent_path()));  // nothing protected, no key
  // Well-formed Base64 with no key to open it: the answer is empty, and asking must not create a
  // key.
  EXPECT_EQ(descifrar("aesgcm:" + codificar_base64(std::string(40, 'a'))), "");
  EXPECT_FALSE(fs::exists(clave));
  const std::string p = cifrar("secreto");
  EXPECT_EQ(modo(clave.parent_path()), 0700u);
  EXPECT_EQ(modo(clave), 0600u);
  // 32 bytes are the 256 bits of an AES-256 key.
  EXPECT_EQ(fs::file_size(clave), 32u);
  // The key is the only entry, so creating it leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(clave.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(descifrar(p), "secreto");
}

TEST_F(Secretos, UnaCarpetaAbiertaSeVuelvePrivada) {
  fs::create_directories(clave.parent_path());
  ::chmod(clave.parent_path().c_str(), 0755);
  EXPECT_EQ(descifrar(cifrar("x")), "x");
  EXPECT_EQ(modo(clave.parent_path()), 0700u);
}

#endif

TEST_F(Secretos, FormasQueNoSonLasNuestras) {
  // Prefixes are compared exactly, in lower case and with the colon. Anything else passes through
  // unchanged as plain text, which is why B64: and aesgcm come back as they went in.
  const std::pair<std::string, std::string> casos[] = {
      {"b64:" + codificar_base64("ñandú"), "ñandú"},
      {"b64:", ""},
      {"texto plano", "texto plano"},
      {"B64:" + codificar_base64("x"), "B64:" + codificar_base64("x")},
      {"DPAPI:AQAAAA==", "DPAPI:AQAAAA=="},
      {"AESGCM:AAAA", "AESGCM:AAAA"},
      {"aesgcm", "aesgcm"},
      // Made by Windows for its user: never handed on as a password.
      {"dpapi:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA", ""},
      {"dpapi:", ""},
  };
  for (const auto& [protegido, claro] : casos) EXPECT_EQ(descifrar(protegido), claro) << protegido;
  EXPECT_FALSE(fs::exists(clave));
}

TEST_F(Secretos, UnTextoGuardadoDanadoEsUnError) {
  const std::string casos[] = {
      "b64:YQ=",                                   // incomplete fill
      "b64:Y",                                     // a lone character
      "b64:YWJjñ",                                 // not ASCII
      "b64:" + codificar_base64("\xff\xfe"),       // not UTF-8
      "b64:" + codificar_base64("\xed\xa0\x80"),   // a surrogate
      "b64:" + codificar_base64("\xc0\xaf"),       // overlong
#ifdef _WIN32
      "dpapi:AAAAA",                               // damaged Base64 of our own form
#else
      "aesgcm:AAAAA",                              // damaged Base64 of our own form
#endif
  };
  // Damaged encoding is an exception, unlike a value that decodes well but cannot be decrypted,
  // which gives an empty text.
  for (const auto& s : casos) EXPECT_THROW(descifrar(s), ErrorDescodificar) << s;
}

#ifndef _WIN32
TEST_F(Secretos, UnByteCambiadoOUnaClaveDistintaDanVacio) {
  const std::string p = cifrar("clave del ftp");
  const size_t largo = descodificar_base64(p.substr(7)).size();
  // The positions sit at the edges of the parts of the payload. With a 12-byte nonce in front and
  // a 16-byte tag behind, the 13 letters make 41 bytes, and the indexes are 0 and 11 (nonce), 12
  // and 24 (encrypted text), 25 and 40 (tag).
  for (size_t i : {size_t{0}, size_t{11}, size_t{12}, largo - 17, largo - 16, largo - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(descifrar(con_un_byte_cambiado(p, i)), "");
  }
  // 27 bytes is one short of nonce plus tag (12 + 16), so there is not even room for an empty
  // message.
  EXPECT_EQ(descifrar("aesgcm:" + codificar_base64(descodificar_base64(p.substr(7)).substr(0, 27))), "");

  fs::remove(clave);
  EXPECT_EQ(descifrar(p), "");
  EXPECT_FALSE(fs::exists(clave));  // revealing never makes a key
  const std::string otra = cifrar("nueva");
  EXPECT_EQ(descifrar(otra), "nueva");
  // The new key does not open what the lost one protected; the old value stays unreadable without
  // an error.
  EXPECT_EQ(descifrar(p), "");
}

// Standard output while it lives.
class CapturaSalida {
 public:
  // s_ is declared before anterior_, so its buffer already exists when std::cout is switched to
  // it. The destructor has to put the old buffer back, or std::cout would go on writing to a
  // destroyed one.
  CapturaSalida() : anterior_(std::cout.rdbuf(s_.rdbuf())) {}
  ~CapturaSalida() { std::cout.rdbuf(anterior_); }
  std::string texto() const { return s_.str(); }

 private:
  std::ostringstream s_;
  std::streambuf* anterior_;
};

// Moves on one character after each find, so overlapping matches count too.
size_t veces(const std::string& en, const std::string& que) {
  size_t n = 0;
  for (size_t i = en.find(que); i != std::string::npos; i = en.find(que, i + 1)) ++n;
  return n;
}

// A key file that another user could have written or read is never used.
// Saving a secret says which file is wrong and how; reading stored ones says
// so once in the log rather than handing out empty passwords in silence.
TEST_F(Secretos, UnaClaveQueNoEsPrivadaSeRechaza) {
  const std::string p = cifrar("x");
  // The good copy lives outside the key's folder, because each case spoils or removes the key
  // itself.
  const fs::path buena = t / "buena";
  fs::copy_file(clave, buena);
  struct Caso {
    const char* nombre;
    void (*estropear)(const fs::path& clave, const fs::path& buena);
    const char* problema;
  };
  // Each entry damages a valid key in one way only. The link leads to a good key with the right
  // contents and is still refused, and 31 bytes is one less than a whole key.
  const Caso casos[] = {
      {"0644", [](const fs::path& c, const fs::path&) { ::chmod(c.c_str(), 0644); }, "no es privada (permisos 0644)"},
      {"0620", [](const fs::path& c, const fs::path&) { ::chmod(c.c_str(), 0620); }, "no es privada (permisos 0620)"},
      {"corta", [](const fs::path& c, const fs::path&) { fs::resize_file(c, 31); }, "está dañada: tiene 31 bytes"},
      {"enlace", [](const fs::path& c, const fs::path& b) { fs::remove(c); fs::create_symlink(b, c); }, "es un enlace"},
      {"carpeta", [](const fs::path& c, const fs::path&) { fs::remove(c); fs::create_directory(c); },
       "no es un fichero normal"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // remove_all because an earlier case may have left a folder or a link in the key's place.
    fs::remove_all(clave);
    fs::copy_file(buena, clave);
    ::chmod(clave.c_str(), 0600);
    // Shows that the restored key works, so the failures that follow come from estropear alone.
    ASSERT_EQ(descifrar(p), "x");
    c.estropear(clave, buena);
    const std::string problema = "La clave de las contraseñas " + clave.string() + " " + c.problema;
    {
      CapturaSalida salida;
      // Read twice on purpose: both give an empty text, but the log must carry the warning once.
      EXPECT_EQ(descifrar(p), "");
      EXPECT_EQ(descifrar(p), "");
      EXPECT_EQ(veces(salida.texto(), "Las contraseñas guardadas no se pueden leer: " + problema), 1u)
          << salida.texto();
    }
    try {
      cifrar("y");
      ADD_FAILURE() << "cifrar con una clave inservible";
    } catch (const ErrorCifrado& e) {
      EXPECT_NE(std::string(e.what()).find(problema), std::string::npos) << e.what();
      // The message belongs to the key file; it must not speak of the Windows service on other
      // systems.
      EXPECT_EQ(std::string(e.what()).find("DPAPI"), std::string::npos) << e.what();
    }
  }
}

TEST_F(Secretos, UnaClaveDeOtroUsuarioSeRechaza) {
  if (::geteuid() != 0) GTEST_SKIP() << "cambiar el dueño de un fichero necesita ser root";
  const std::string p = cifrar("x");
  // The permissions remain 0600 and root could still read the file, so the owner is the only
  // ground for refusing it.
  ASSERT_EQ(::chown(clave.c_str(), 65534, 65534), 0);
  EXPECT_EQ(descifrar(p), "");
  try {
    cifrar("y");
    ADD_FAILURE() << "cifrar con la clave de otro";
  } catch (const ErrorCifrado& e) {
    EXPECT_NE(std::string(e.what()).find(clave.string() + " es de otro usuario (uid 65534)"), std::string::npos)
        << e.what();
  }
}

TEST_F(Secretos, SinSitioParaLaClaveCifrarFalla) {
  fs::create_directories(t / "config");
  // A file stands where the key's folder should go, so the key cannot be stored and cifrar must
  // fail rather than return something unreadable later.
  pruebas::escribir(t / "config" / "tresol", "un fichero donde va la carpeta");
  EXPECT_THROW(cifrar("x"), ErrorCifrado);
}

// Every thread starts at once on a missing key: they all end with one key.
TEST_F(Secretos, VariosHilosCreandoLaClaveAcabanConUna) {
  // The clash depends on timing, so it is tried ten times, each from a missing folder.
  for (int ronda = 0; ronda < 10; ++ronda) {
    fs::remove_all(clave.parent_path());
    constexpr int N = 8;
    // Holds the threads until all eight have arrived, so that their first calls to cifrar
    // coincide.
    std::barrier salida(N);
    std::vector<std::string> protegidos(N);
    std::vector<std::thread> hilos;
    for (int i = 0; i < N; ++i)
      hilos.emplace_back([&, i] {
        salida.arrive_and_wait();
        // Each thread writes its own element of a vector that no longer grows, so no lock is
        // needed.
        protegidos[static_cast<size_t>(i)] = cifrar("hilo " + std::to_string(i));
      });
    for (auto& h : hilos) h.join();
    // Checked after the join, with the key left on disk: a thread that had protected its text with
    // a key later replaced would fail here.
    for (int i = 0; i < N; ++i) EXPECT_EQ(descifrar(protegidos[static_cast<size_t>(i)]), "hilo " + std::to_string(i));
    EXPECT_EQ(std::distance(fs::directory_iterator(clave.parent_path()), fs::directory_iterator()), 1);
  }
}

#endif

TEST(Base64, CodificarYDescodificar) {
  const std::pair<std::string, std::string> casos[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xff\xfe", "//4="},
      {"Hola, ñ", "SG9sYSwgw7E="},
  };
  for (const auto& [bytes, texto] : casos) {
    EXPECT_EQ(codificar_base64(bytes), texto);
    EXPECT_EQ(descodificar_base64(texto), bytes);
  }
  std::string todos;
  // 256 bytes are 85 groups of three and one left over, so this round trip covers every byte value
  // and a double fill at the end.
  for (int i = 0; i < 256; ++i) todos += static_cast<char>(i);
  EXPECT_EQ(descodificar_base64(codificar_base64(todos)), todos);
}

TEST(Base64, DescodificarEsTolerante) {
  // In the last case the first = comes after two characters and would need another beside it, so
  // it is skipped. The a then joins the group: Y, Q, a are 24, 16, 26, which give the bytes 97 and
  // 6, and the final = completes it.
  const std::pair<std::string, std::string> casos[] = {
      {"Y Q=\n=", "a"},       // blanks and line ends skipped
      {"!!YW*Jj", "abc"},     // other ASCII skipped
      {"YQ==YWJj", "a"},      // the first complete fill ends the data
      {"YWI=YQ==", "ab"},
      {"=YWJj", "abc"},       // a fill before any data is skipped
      {"YW=Jj", "abc"},       // so is one that does not complete its group
      {"YQ=a=", "a\x06"},
  };
  for (const auto& [texto, bytes] : casos) EXPECT_EQ(descodificar_base64(texto), bytes) << texto;
  // Tolerance ends with the data: a last group without its whole fill is an error, even after
  // complete groups as in YWJjZA.
  for (const char* malo : {"YQ", "YQ=", "Y", "YWJjZA", "YWJjZ", "YWJjñ"})
    EXPECT_THROW(descodificar_base64(malo), ErrorDescodificar) << malo;
}

#ifndef _WIN32
TEST(FicheroClave, DondeVivePorDefecto) {
  struct Caso {
    std::optional<std::string> xdg;
    fs::path casa;
    std::optional<fs::path> esperado;
  };
  // An absolute XDG_CONFIG_HOME wins; otherwise .config in the home folder is used. With neither
  // there is nowhere to keep a key, and the result is nullopt rather than a relative path.
  const Caso casos[] = {
      {"/cfg", "/home/ana", fs::path("/cfg/tresol/clave")},
      {std::nullopt, "/home/ana", fs::path("/home/ana/.config/tresol/clave")},
      {"relativa", "/home/ana", fs::path("/home/ana/.config/tresol/clave")},  // ignored, as the XDG rules say
      {"", "/home/ana", fs::path("/home/ana/.config/tresol/clave")},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : casos) {
    EntornoRutas e;
    e.variable = [&](const std::string& n) -> std::optional<std::string> {
      return n == "XDG_CONFIG_HOME" ? c.xdg : std::nullopt;
    };
    e.casa = c.casa;
    EXPECT_EQ(fichero_clave_por_defecto(e), c.esperado) << c.xdg.value_or("(sin)") << " " << c.casa;
  }
}

#endif

}  // namespace
