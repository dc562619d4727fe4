/*
 * Turns starting with the user's session on or off through an autostart desktop entry, and reports
 * whether that entry exists. _inicio_windows works out the entry's path, and its text only when
 * switching on, then hands both to inicio_con_sistema, which changes the disk and looks again.
 * Nothing is cached, so each answer comes from the file system, and the file errors it meets are
 * thrown as base::ErrorSO.
 */
#include "server/ajustes.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/rutas.h"
#include "base/sistema.h"

namespace fs = std::filesystem;

namespace tresol::server {

// ---------------------------------------------------------------------------
// Start with the system

namespace {

// The Exec rules of desktop entries: every argument in double quotes, with
// `"`, `` ` ``, `$` and `\` escaped; "%" doubled (field codes); then the
// value's own escaping doubles every backslash again.
std::string argumento_exec(const std::string& arg) {
  // The reader undoes two layers of escaping, so $ leaves here behind two backslashes, a single
  // backslash leaves as four, and 50% leaves as 50%%.
  std::string r = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$') r += "\\\\";
    if (c == '\\') r += "\\\\\\";
    if (c == '%') r += '%';
    r += c;
  }
  return r + '"';
}

bool tiene_control(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

std::optional<fs::path> casa() {
  // An empty HOME counts as unset, and the user database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path ejecutable_propio() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) p = base::rutas().aqui / "tresol";
  return p;
}

// A failure of the autostart entry, naming it.
base::ErrorSO error_inicio(int codigo, const fs::path& ruta) {
  return base::ErrorSO(base::tipo_de_errno(codigo), codigo,
                       "No se ha podido cambiar el arranque con el sistema (" + ruta.string() +
                           "): " + base::texto_errno(codigo),
                       ruta.string());
}

// Writes the whole text under a temporary name beside `fichero`, then renames
// it over the old one, so the entry is never half-written.
void escribir_entero(const fs::path& fichero, const std::string& texto) {
  // The rename needs both names on one file system, hence the same folder; the pid keeps two
  // processes off one temporary file.
  const fs::path temporal = fichero.parent_path() / (fichero.filename().string() + ".tmp-" + std::to_string(::getpid()));
  // O_NOFOLLOW makes the open fail if a symbolic link stands at that name; O_TRUNC clears what an
  // interrupted run left there.
  const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw error_inicio(errno, temporal);
  size_t hecho = 0;
  while (hecho < texto.size()) {
    const ssize_t w = ::write(fd, texto.data() + hecho, texto.size() - hecho);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      const int e = w < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temporal.c_str());
      throw error_inicio(e, temporal);
    }
    hecho += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw error_inicio(e, temporal);
  }
  if (::rename(temporal.c_str(), fichero.c_str()) != 0) {
    const int e = errno;
    ::unlink(temporal.c_str());
    throw error_inicio(e, fichero);
  }
}

}  // namespace

fs::path fichero_inicio() {
  fs::path config;
  // An empty or relative XDG_CONFIG_HOME fails is_absolute and gives way to .config in the home
  // folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute()) {
    config = x;
  } else if (const auto h = casa()) {
    config = *h / ".config";
  } else {
    throw base::ErrorSO(base::TipoErrorSO::no_encontrado, ENOENT,
                        "No se encuentra la carpeta personal del usuario para el arranque con el sistema.");
  }
  return config / "autostart" / "tresol.desktop";
}

std::string entrada_inicio(const fs::path& ejecutable, const std::optional<fs::path>& datos) {
  // env sets the variables and then runs the program, since an Exec line cannot set them itself.
  // Without datos, /opt/t/tresol gives Exec="/usr/bin/env" "TRESOL_SIN_NAVEGADOR=1"
  // "/opt/t/tresol".
  std::vector<std::string> args{"/usr/bin/env", "TRESOL_SIN_NAVEGADOR=1"};
  if (datos) args.push_back("TRESOL_DATOS=" + datos->string());
  args.push_back(ejecutable.string());
  std::string exec;
  for (const auto& a : args) {
    // A line break cannot stand in an entry's value.
    if (tiene_control(a))
      throw base::ErrorSO(base::TipoErrorSO::otro, EINVAL,
                          "La ruta " + a + " no se puede usar para arrancar con el sistema.", a);
    if (!exec.empty()) exec += ' ';
    exec += argumento_exec(a);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tresol\n"
         "Comment=Copias de seguridad de Tresol en segundo plano\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// An empty valor changes nothing and only asks; entrada is read only when valor is true.
bool inicio_con_sistema(std::optional<bool> valor, const fs::path& fichero, const std::string& entrada) {
  std::error_code ec;
  if (valor == true) {
    fs::create_directories(fichero.parent_path(), ec);
    if (ec) throw error_inicio(ec.value(), fichero.parent_path());
    escribir_entero(fichero, entrada);
  } else if (valor == false) {
    fs::remove(fichero, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw error_inicio(ec.value(), fichero);
  }
  // symlink_status does not follow links, so a link whose target is gone still counts as an entry.
  const bool existe = fs::exists(fs::symlink_status(fichero, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) throw error_inicio(ec.value(), fichero);
  return existe;
}

bool _inicio_windows(std::optional<bool> valor) {
  std::optional<fs::path> datos;
  // A program started on a data folder of its own starts on it again.
  if (const char* d = std::getenv("TRESOL_DATOS"); d && *d) datos = base::rutas().DATOS;
  const fs::path fichero = fichero_inicio();
  // Building the text only for true keeps a path with control characters from making a query or a
  // switch-off fail.
  return inicio_con_sistema(valor, fichero, valor == true ? entrada_inicio(ejecutable_propio(), datos) : "");
}

}  // namespace tresol::server
