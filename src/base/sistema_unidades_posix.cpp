// Drives and free space from the kernel's mount table, /etc/fstab and sysfs.
// A drive is a mounted real file system; its mount point stands where a
// drive letter would.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>

#include "base/sistema.h"
#include "base/sistema_interno.h"

namespace tresol::base {

namespace {

namespace fs = std::filesystem;
using interno::leer_texto;
using interno::recortar;

// A network mount gets this long to answer its statistics.
constexpr std::chrono::milliseconds LIMITE_RED{3000};

struct Montaje {
  std::string punto;    // mount point
  std::string tipo_fs;
  std::string origen;   // the mounted device or share
  std::string dispositivo;  // "major:minor"
};

// Mount table fields escape space, tab, newline and backslash as \ooo.
std::string sin_escapes_octales(const std::string& s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

std::vector<std::string> campos(const std::string& linea) {
  std::vector<std::string> r;
  std::istringstream s(linea);
  std::string c;
  while (s >> c) r.push_back(c);
  return r;
}

// The mount table, the topmost mount of each point only.
std::vector<Montaje> leer_montajes(const fs::path& raiz) {
  std::vector<Montaje> montajes;
  const auto texto = leer_texto(raiz / "proc/self/mountinfo");
  if (!texto) return montajes;
  std::istringstream lineas(*texto);
  std::string linea;
  while (std::getline(lineas, linea)) {
    const auto c = campos(linea);
    // id parent major:minor root point options [optional...] - type source super
    auto guion = std::find(c.begin() + std::min<std::size_t>(c.size(), 6), c.end(), "-");
    if (c.size() < 6 || guion == c.end() || c.end() - guion < 3) continue;
    Montaje m{sin_escapes_octales(c[4]), *(guion + 1), sin_escapes_octales(*(guion + 2)), c[2]};
    std::erase_if(montajes, [&](const Montaje& o) { return o.punto == m.punto; });
    montajes.push_back(std::move(m));
  }
  return montajes;
}

struct EntradaFstab {
  std::string punto;
  std::string tipo_fs;
};

std::vector<EntradaFstab> leer_fstab(const fs::path& raiz) {
  std::vector<EntradaFstab> r;
  const auto texto = leer_texto(raiz / "etc/fstab");
  if (!texto) return r;
  std::istringstream lineas(*texto);
  std::string linea;
  while (std::getline(lineas, linea)) {
    const auto c = campos(linea);
    if (c.size() < 3 || c[0][0] == '#') continue;
    std::string punto = sin_escapes_octales(c[1]);
    while (punto.size() > 1 && punto.back() == '/') punto.pop_back();
    if (punto.empty() || punto[0] != '/' || punto == "/" || c[2] == "swap") continue;
    r.push_back({punto, c[2]});
  }
  return r;
}

bool dentro_de(const std::string& ruta, const std::string& carpeta) {
  if (carpeta == "/") return !ruta.empty() && ruta[0] == '/';
  return ruta == carpeta || (ruta.size() > carpeta.size() && ruta.compare(0, carpeta.size(), carpeta) == 0 &&
                             ruta[carpeta.size()] == '/');
}

const std::set<std::string>& tipos_pseudo() {
  static const std::set<std::string> tipos = {
      "proc",       "sysfs",      "devtmpfs",     "devpts",        "tmpfs",       "ramfs",
      "cgroup",     "cgroup2",    "pstore",       "securityfs",    "debugfs",     "tracefs",
      "configfs",   "fusectl",    "mqueue",       "hugetlbfs",     "bpf",         "binfmt_misc",
      "autofs",     "rpc_pipefs", "nsfs",         "efivarfs",      "selinuxfs",   "squashfs",
      "nfsd",       "devfs",      "usbfs",        "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs",
      "fuse.snapfuse", "ecryptfs", "iso9660",     "udf"};
  return tipos;
}

const std::set<std::string>& tipos_red() {
  static const std::set<std::string> tipos = {
      "nfs",       "nfs4",        "cifs",       "smb3",        "smbfs",      "ncpfs",
      "afs",       "ceph",        "glusterfs",  "lustre",      "davfs",      "fuse.sshfs",
      "fuse.rclone", "fuse.s3fs", "fuse.davfs2", "fuse.glusterfs", "fuse.smbnetfs",
      "fuse.curlftpfs", "fuse.cephfs"};
  return tipos;
}

bool es_de_red(const std::string& tipo_fs) { return tipos_red().count(tipo_fs) > 0; }

// Points under which only the system's own machinery mounts.
bool punto_del_sistema(const std::string& p) {
  for (const char* c : {"/proc", "/sys", "/dev", "/boot", "/efi", "/snap"})
    if (dentro_de(p, c)) return true;
  return dentro_de(p, "/run") && !dentro_de(p, "/run/media");
}

// A real file system: a disk, a share, the root itself. Optical discs are
// left out as the Windows list leaves out CD drives.
bool es_real(const Montaje& m) {
  if (m.punto.empty() || m.punto[0] != '/') return false;
  if (m.punto == "/") return true;
  if ((m.tipo_fs == "overlay" || m.tipo_fs == "aufs") || tipos_pseudo().count(m.tipo_fs)) return false;
  return !punto_del_sistema(m.punto);
}

std::vector<Montaje> montajes_reales(const fs::path& raiz) {
  auto todos = leer_montajes(raiz);
  std::erase_if(todos, [](const Montaje& m) { return !es_real(m); });
  return todos;
}

// The sysfs folder of a mounted block device, if any.
std::optional<fs::path> carpeta_sysfs(const Montaje& m, const fs::path& raiz) {
  std::error_code ec;
  fs::path p = raiz / "sys/dev/block" / m.dispositivo;
  if (!fs::exists(p, ec) && m.origen.rfind("/dev/", 0) == 0) {
    const fs::path nodo = fs::weakly_canonical(raiz / m.origen.substr(1), ec);
    p = raiz / "sys/class/block" / nodo.filename();
  }
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool es_extraible(const Montaje& m, const fs::path& raiz) {
  const auto c = carpeta_sysfs(m, raiz);
  if (!c) return false;
  std::error_code ec;
  const fs::path disco = fs::exists(*c / "partition", ec) ? c->parent_path() : *c;
  if (recortar(leer_texto(disco / "removable").value_or("")) == "1") return true;
  // USB disks often say 0 but are unplugged all the same.
  const auto base = fs::canonical(raiz / "sys", ec).string();
  const auto propia = c->string();
  return propia.find("/usb", base.size()) != std::string::npos;
}

std::string tipo_de(const Montaje& m, const fs::path& raiz) {
  if (es_de_red(m.tipo_fs) || m.origen.rfind("//", 0) == 0) return "red";
  return es_extraible(m, raiz) ? "extraible" : "local";
}

// udev writes unusual characters of a label as \xNN.
std::string sin_escapes_hex(const std::string& s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      r += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

std::string etiqueta_de(const Montaje& m, const fs::path& raiz) {
  std::set<std::string> nombres;
  if (const auto c = carpeta_sysfs(m, raiz)) nombres.insert(c->filename().string());
  if (m.origen.rfind("/dev/", 0) == 0) nombres.insert(fs::path(m.origen).filename().string());
  std::error_code ec;
  for (fs::directory_iterator it(raiz / "dev/disk/by-label", ec), fin; !ec && it != fin; it.increment(ec)) {
    std::error_code e2;
    const auto destino = fs::read_symlink(it->path(), e2);
    if (!e2 && nombres.count(destino.filename().string()))
      return interno::cortar_caracteres(sin_escapes_hex(it->path().filename().string()), 260);
  }
  return m.punto == "/" ? "Raíz" : "";
}

struct Estadisticas {
  bool leidas = false;
  uint64_t total = 0;
  uint64_t libre = 0;
  uint32_t serie = 0;
};

Estadisticas estadisticas_ya(const std::string& ruta) {
  Estadisticas e;
  struct statvfs s {};
  if (::statvfs(ruta.c_str(), &s) != 0) return e;
  e.leidas = true;
  e.total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  e.libre = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  const auto id = static_cast<uint64_t>(s.f_fsid);
  e.serie = static_cast<uint32_t>(id ^ (id >> 32));
  return e;
}

// A network mount whose server is gone can hold statvfs for ever.
Estadisticas estadisticas(const std::string& ruta, bool red) {
  if (!red) return estadisticas_ya(ruta);
  auto resultado = std::make_shared<Estadisticas>();
  if (!interno::con_limite("statvfs:" + ruta, LIMITE_RED,
                           [ruta, resultado] { *resultado = estadisticas_ya(ruta); }))
    return {};
  return *resultado;
}

std::string hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

std::string normal_absoluta(const fs::path& ruta) {
  std::error_code ec;
  std::string s = fs::absolute(ruta, ec).lexically_normal().string();
  if (ec) s = ruta.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// /media/<user>/<name> or /run/media/<user>/<name> holding the path.
std::optional<std::string> carpeta_de_medios(const std::string& ruta) {
  for (const std::string base : {"/media/", "/run/media/"}) {
    if (ruta.rfind(base, 0) != 0) continue;
    const auto usuario = ruta.find('/', base.size());
    if (usuario == std::string::npos || usuario == base.size()) continue;
    const auto nombre = ruta.find('/', usuario + 1);
    if (usuario + 1 >= ruta.size() || nombre == usuario + 1) continue;
    return ruta.substr(0, nombre);
  }
  return std::nullopt;
}

}  // namespace

UnidadDeRuta unidad_de_en(const fs::path& ruta, const fs::path& raiz) {
  const std::string texto = ruta.string();
  if (texto.empty()) return {"", false, "desconocida"};
  if (texto.rfind("//", 0) == 0 || texto.rfind("\\\\", 0) == 0) return {"", false, "red"};
  const std::string p = normal_absoluta(ruta);
  const auto montajes = montajes_reales(raiz);

  std::string elegida = "/";
  for (const auto& m : montajes)
    if (dentro_de(p, m.punto) && m.punto.size() > elegida.size()) elegida = m.punto;
  if (const auto medios = carpeta_de_medios(p); medios && medios->size() > elegida.size())
    elegida = *medios;
  const auto fstab = leer_fstab(raiz);
  const EntradaFstab* de_fstab = nullptr;
  for (const auto& e : fstab)
    if (dentro_de(p, e.punto) && e.punto.size() >= elegida.size()) {
      elegida = e.punto;
      de_fstab = &e;
    }

  for (const auto& m : montajes)
    if (m.punto == elegida) return {elegida, true, tipo_de(m, raiz)};
  if (elegida == "/") return {"/", true, "local"};
  return {elegida, false, de_fstab && es_de_red(de_fstab->tipo_fs) ? "red" : "sin_raiz"};
}

UnidadDeRuta unidad_de(const fs::path& ruta) { return unidad_de_en(ruta, "/"); }

std::string tipo_unidad(const fs::path& ruta) { return unidad_de(ruta).tipo; }

std::vector<FichaUnidad> unidades_en(const fs::path& raiz) {
  std::vector<FichaUnidad> lista;
  auto montajes = montajes_reales(raiz);
  if (montajes.empty())  // no mount table: the root alone, as the portable answer
    return {{"/", "/", "local", "Raíz", "00000000", 0, 0, true}};
  std::sort(montajes.begin(), montajes.end(),
            [](const Montaje& a, const Montaje& b) { return a.punto < b.punto; });
  for (const auto& m : montajes) {
    const std::string tipo = tipo_de(m, raiz);
    const std::string donde = (raiz / m.punto.substr(1)).string();
    if (tipo != "red") {
      // A file bind-mounted over a file (containers do it) is no drive.
      struct stat st {};
      if (::stat(donde.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    const Estadisticas e = estadisticas(donde, tipo == "red");
    if (!e.leidas) continue;  // as a volume that cannot be read
    lista.push_back({m.punto, m.punto, tipo, etiqueta_de(m, raiz), hex8(e.serie), e.total, e.libre,
                     m.punto == "/"});
  }
  return lista;
}

std::vector<FichaUnidad> unidades() { return unidades_en("/"); }

Espacio espacio(const fs::path& ruta) {
  const Estadisticas e = estadisticas(ruta.string(), es_ruta_de_red(ruta));
  if (!e.leidas) return {};
  return {e.total, e.libre};
}

}  // namespace tresol::base
