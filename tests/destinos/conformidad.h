#pragma once
// The contract of every destination kind, written once and run against each
// kind with its own peer (a folder, FTP servers, the Azure emulator, the
// Google Drive fake). A kind's test file instantiates it with a bench that
// makes objects on empty roots of their own:
//
//   using tresol::pruebas::Conformidad;
//   INSTANTIATE_TEST_SUITE_P(Ftp, Conformidad,
//                            ::testing::Values(BancoDestino{"pyftpdlib", nuevo_ftp}),
//                            nombre_banco);
//
// The cases use only the interface (what one object stores another reads);
// what a kind adds, or where kinds differ (times, doubled separators, the
// probe's text), belongs to the kind's own tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "comun/comun.h"
#include "destinos/destino.h"

namespace tresol::pruebas {

struct BancoDestino {
  // Shown in the test names: letters, digits and "_" only.
  std::string nombre;
  // A new object on an empty root of its own. When the peer is missing it
  // returns nullptr and says why in `falta` (the case then skips, or fails
  // under CI).
  std::function<std::unique_ptr<destinos::Destino>(std::string& falta)> nuevo;
  // The size of the large file: past two web-service chunks by default.
  std::size_t grande = 2 * destinos::TROZO + 12345;
};

inline void PrintTo(const BancoDestino& b, std::ostream* os) { *os << b.nombre; }
inline std::string nombre_banco(const ::testing::TestParamInfo<BancoDestino>& i) {
  return i.param.nombre;
}

// The text of what `f` throws, or "(sin error)".
inline std::string texto_del_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(sin error)";
}

class Conformidad : public ::testing::TestWithParam<BancoDestino> {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<destinos::Destino> destino;
  CarpetaTemporal local;

  // A local file with this content.
  std::filesystem::path fichero(const std::string& nombre, const std::string& contenido);
  // The object's bytes, through descargar.
  std::string bajar(const std::string& rel);
};

}  // namespace tresol::pruebas
