// Protected secrets through the Windows data protection service.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/secretos.h"

using namespace tresol::base;

namespace {

constexpr std::string_view PREFIJO = "dpapi:";

// Expects a text that carries the prefix; it is cut off by length and not checked.
std::string blob_de(const std::string& protegido) {
  return descodificar_base64(std::string_view(protegido).substr(PREFIJO.size()));
}

// indice is a position in the decoded blob; the prefix goes back on so that descifrar takes the
// result as its own form.
std::string con_byte_cambiado(const std::string& protegido, size_t indice) {
  std::string blob = blob_de(protegido);
  blob.at(indice) ^= 0x01;
  return std::string(PREFIJO) + codificar_base64(blob);
}

// Where the signature lies: the blob ends with its length (32 bits) and the
// signature itself; the encrypted data sits just before them.
size_t largo_de_la_firma(const std::string& blob) {
  // Tries the usual hash lengths. For 64, the four bytes just before the last 64 must hold the
  // number 64. Sizes that do not fit in the blob are skipped, and memcpy is used because the
  // number may not be aligned.
  for (uint32_t n : {20u, 32u, 48u, 64u}) {
    if (blob.size() < n + 4) continue;
    uint32_t guardado = 0;
    std::memcpy(&guardado, blob.data() + blob.size() - n - 4, 4);
    if (guardado == n) return n;
  }
  // Zero means that no length matched; the caller has to check it before working out positions.
  return 0;
}

// The blob's own description, as the service reads it back.
std::wstring descripcion_de(const std::string& protegido) {
  std::string blob = blob_de(protegido);
  DATA_BLOB entrada{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB salida{0, nullptr};
  LPWSTR descripcion = nullptr;
  // With the interface forbidden the call fails instead of waiting for a window to be answered.
  if (!CryptUnprotectData(&entrada, &descripcion, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &salida))
    return L"(rechazado)";
  // Copied before the release below: the service allocates both the description and the revealed
  // data, and the caller must free them.
  std::wstring r = descripcion ? descripcion : L"";
  LocalFree(descripcion);
  LocalFree(salida.pbData);
  return r;
}

TEST(SecretosWindows, IdaYVueltaPorElServicioDelSistema) {
  const std::string casos[] = {"a", "   ", "contraseña €", std::string("con\0nulo", 8), std::string(5000, 'x')};
  for (const auto& s : casos) {
    SCOPED_TRACE(s.substr(0, 20));
    const std::string p = cifrar(s);
    ASSERT_TRUE(p.starts_with(PREFIJO)) << p;
    for (unsigned char c : p) EXPECT_LT(c, 0x80);
    if (s.size() > 3) {
      EXPECT_EQ(p.find(s), std::string::npos);
    }
    EXPECT_EQ(descifrar(p), s);
    EXPECT_EQ(descripcion_de(p), L"Tresol");
  }
  EXPECT_EQ(cifrar(""), "");
}

TEST(SecretosWindows, UnBlobCambiadoOCortadoDaVacio) {
  const std::string p = cifrar("clave del ftp");
  const std::string blob = blob_de(p);
  const size_t firma = largo_de_la_firma(blob);
  // Must stop the test here, since the positions below would be meaningless with a length of zero.
  ASSERT_GT(firma, 0u) << "no se encuentra la firma del blob";
  // The last byte of the encrypted data, and bytes of the signature.
  const size_t datos = blob.size() - firma - 4 - 1;
  // For a blob of 300 bytes with a 64-byte signature these are 231, 236 and 299; bytes 232 to 235
  // hold the length and are left alone.
  for (size_t i : {datos, blob.size() - firma, blob.size() - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(descifrar(con_byte_cambiado(p, i)), "");
  }
  EXPECT_EQ(descifrar(std::string(PREFIJO) + codificar_base64(blob.substr(0, blob.size() - 10))), "");
  // Good Base64 whose contents the service rejects gives an empty text, not an exception.
  EXPECT_EQ(descifrar(std::string(PREFIJO) + codificar_base64("no es un blob")), "");
  EXPECT_EQ(descifrar("dpapi:"), "");
  // The untouched value still reads.
  EXPECT_EQ(descifrar(p), "clave del ftp");
}

TEST(SecretosWindows, LoQueNoEsTextoUtf8EsUnError) {
  // Bytes protected by someone else's program: not UTF-8 once revealed.
  std::string bytes = "\xff\xfe";
  DATA_BLOB entrada{2, reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB salida{0, nullptr};
  ASSERT_TRUE(CryptProtectData(&entrada, L"otro", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &salida));
  // The service does reveal this value, so the failure expected below comes from the check of the
  // text and not from decryption.
  const std::string p = std::string(PREFIJO) +
                        codificar_base64(std::string_view(reinterpret_cast<char*>(salida.pbData), salida.cbData));
  LocalFree(salida.pbData);
  EXPECT_THROW(descifrar(p), ErrorDescodificar);
  EXPECT_THROW(descifrar("dpapi:YQ="), ErrorDescodificar);
}

TEST(SecretosWindows, VariosHilosALaVez) {
  // One slot per thread, written without a lock. An empty slot means success, and the results are
  // compared after the join.
  std::vector<std::string> resultados(8);
  std::vector<std::thread> hilos;
  for (size_t i = 0; i < resultados.size(); ++i)
    hilos.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        const std::string s = "hilo " + std::to_string(i) + " vuelta " + std::to_string(k);
        // A later failure in the same thread replaces the earlier one, so the text names the last
        // round that failed.
        if (descifrar(cifrar(s)) != s) resultados[i] = "falló: " + s;
      }
    });
  for (auto& h : hilos) h.join();
  for (const auto& r : resultados) EXPECT_EQ(r, "");
}

}  // namespace
