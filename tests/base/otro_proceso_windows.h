#pragma once
// Runs one test of this same program in a child process, so that a test can
// hold a file or a lock from "another program". The child inherits the
// environment, which is how the parent hands it what to do.
#include <windows.h>

#include <map>
#include <string>

#include "base/texto_ruta.h"

namespace tresol::pruebas {

// Sets environment variables for the life of the object (the system's copy,
// which children inherit).
class VariablesDeEntorno {
 public:
  explicit VariablesDeEntorno(std::map<std::string, std::string> valores) : valores_(std::move(valores)) {
    for (const auto& [n, v] : valores_) SetEnvironmentVariableW(base::ancho(n).c_str(), base::ancho(v).c_str());
  }
  ~VariablesDeEntorno() {
    for (const auto& [n, v] : valores_) SetEnvironmentVariableW(base::ancho(n).c_str(), nullptr);
  }
  VariablesDeEntorno(const VariablesDeEntorno&) = delete;
  VariablesDeEntorno& operator=(const VariablesDeEntorno&) = delete;

 private:
  std::map<std::string, std::string> valores_;
};

inline std::wstring este_programa() {
  std::wstring ruta(1024, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, ruta.data(), static_cast<DWORD>(ruta.size()));
  ruta.resize(n);
  return ruta;
}

// A child process running the test named filtro (helpers are DISABLED_ so
// that only a parent runs them); the handle is closed on
// destruction (after terminating the child if it still runs).
class PruebaHija {
 public:
  explicit PruebaHija(const std::string& filtro) {
    const std::wstring programa = este_programa();
    std::wstring linea =
        L"\"" + programa + L"\" --gtest_also_run_disabled_tests --gtest_filter=" + base::ancho(filtro);
    STARTUPINFOW inicio{};
    inicio.cb = sizeof inicio;
    PROCESS_INFORMATION p{};
    if (CreateProcessW(programa.c_str(), linea.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &inicio, &p)) {
      CloseHandle(p.hThread);
      proceso_ = p.hProcess;
    }
  }
  ~PruebaHija() {
    if (proceso_ == nullptr) return;
    if (WaitForSingleObject(proceso_, 0) == WAIT_TIMEOUT) TerminateProcess(proceso_, 99);
    CloseHandle(proceso_);
  }
  PruebaHija(const PruebaHija&) = delete;
  PruebaHija& operator=(const PruebaHija&) = delete;

  bool arrancada() const { return proceso_ != nullptr; }
  // The child's exit status, or -1 when it did not end within limite_ms.
  long esperar(DWORD limite_ms = 60000) {
    if (proceso_ == nullptr || WaitForSingleObject(proceso_, limite_ms) != WAIT_OBJECT_0) return -1;
    DWORD codigo = 0;
    GetExitCodeProcess(proceso_, &codigo);
    return static_cast<long>(codigo);
  }

 private:
  HANDLE proceso_ = nullptr;
};

// The value of an environment variable ("" when unset).
inline std::string variable(const std::string& nombre) {
  wchar_t valor[4096];
  const DWORD n = GetEnvironmentVariableW(base::ancho(nombre).c_str(), valor, 4096);
  if (n == 0 || n >= 4096) return {};
  return base::estrecho(std::wstring_view(valor, n));
}

}  // namespace tresol::pruebas
