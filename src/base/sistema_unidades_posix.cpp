// Drives and free space from the kernel's mount table, /etc/fstab and sysfs.
// A drive is a mounted real file system; its mount point stands where a
// drive letter would.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
std::vector<Montaje> montajes_de(const std::string& texto) {
  std::vector<Montaje> montajes;
  std::istringstream lineas(texto);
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
  bool automontaje = false;  // mounted by the system on first access
};

std::vector<EntradaFstab> fstab_de(const std::string& texto) {
  std::vector<EntradaFstab> r;
  std::istringstream lineas(texto);
  std::string linea;
  while (std::getline(lineas, linea)) {
    const auto c = campos(linea);
    if (c.size() < 3 || c[0][0] == '#') continue;
    std::string punto = sin_escapes_octales(c[1]);
    while (punto.size() > 1 && punto.back() == '/') punto.pop_back();
    if (punto.empty() || punto[0] != '/' || punto == "/" || c[2] == "swap") continue;
    bool automontaje = c[2] == "autofs";
    if (c.size() > 3) {
      std::istringstream opciones(c[3]);
      for (std::string o; std::getline(opciones, o, ',');)
        if (o == "x-systemd.automount") automontaje = true;
    }
    r.push_back({punto, c[2], automontaje});
  }
  return r;
}

// Users whose desktop mounts their disks under /media/<user>/: root and the
// ordinary login accounts of /etc/passwd.
std::set<std::string> usuarios_de(const std::string& passwd) {
  std::set<std::string> r;
  std::istringstream lineas(passwd);
  std::string linea;
  while (std::getline(lineas, linea)) {
    std::vector<std::string> c;
    std::istringstream s(linea);
    for (std::string campo; std::getline(s, campo, ':');) c.push_back(campo);
    if (c.size() < 3 || c[0].empty() || c[0][0] == '#') continue;
    char* fin = nullptr;
    const unsigned long uid = std::strtoul(c[2].c_str(), &fin, 10);
    if (c[2].empty() || *fin != '\0') continue;
    if (uid == 0 || (uid >= 1000 && uid < 65534)) r.insert(c[0]);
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

bool es_ram(const std::string& tipo_fs) { return tipo_fs == "tmpfs" || tipo_fs == "ramfs"; }

// A real file system: a disk, a share, the root itself, a RAM disk the
// administrator listed in fstab. Optical discs are left out as the Windows
// list leaves out CD drives.
bool es_real(const Montaje& m, const std::vector<EntradaFstab>& fstab) {
  if (m.punto.empty() || m.punto[0] != '/') return false;
  if (m.punto == "/") return true;
  if (punto_del_sistema(m.punto)) return false;
  if (es_ram(m.tipo_fs))
    return std::any_of(fstab.begin(), fstab.end(),
                       [&](const EntradaFstab& e) { return e.punto == m.punto && es_ram(e.tipo_fs); });
  return m.tipo_fs != "overlay" && m.tipo_fs != "aufs" && !tipos_pseudo().count(m.tipo_fs);
}

std::vector<Montaje> montajes_reales(const std::vector<Montaje>& todos, const std::vector<EntradaFstab>& fstab) {
  std::vector<Montaje> r;
  for (const auto& m : todos)
    if (es_real(m, fstab)) r.push_back(m);
  return r;
}

std::string texto_de_sistema(const fs::path& raiz, const char* fichero) {
  return leer_texto(raiz / fichero).value_or("");
}

TablasDeMontaje tablas_en(const fs::path& raiz) {
  return {texto_de_sistema(raiz, "proc/self/mountinfo"), texto_de_sistema(raiz, "etc/fstab"),
          texto_de_sistema(raiz, "etc/passwd")};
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

// The type the tables alone tell: a share, a RAM disk, else a local disk.
std::string tipo_por_tablas(const Montaje& m) {
  if (es_de_red(m.tipo_fs) || m.origen.rfind("//", 0) == 0) return "red";
  return es_ram(m.tipo_fs) ? "ram" : "local";
}

std::string tipo_de(const Montaje& m, const fs::path& raiz) {
  const std::string t = tipo_por_tablas(m);
  if (t != "local") return t;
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

// The folder of a removable disk that holds the path by the desktop's ways
// of mounting: /run/media/<user>/<name>, /media/<user>/<name> for a user of
// this computer, else /media/<name>.
std::optional<std::string> carpeta_de_medios(const std::string& ruta, const std::set<std::string>& usuarios) {
  // The n-th component of ruta after prefijo, or nothing.
  const auto hasta = [&](const std::string& prefijo, int componentes) -> std::optional<std::string> {
    if (ruta.rfind(prefijo, 0) != 0) return std::nullopt;
    std::size_t fin = prefijo.size() - 1;
    for (int i = 0; i < componentes; ++i) {
      if (fin >= ruta.size() || fin + 1 >= ruta.size() || ruta[fin + 1] == '/') return std::nullopt;
      fin = ruta.find('/', fin + 1);
      if (fin == std::string::npos) fin = ruta.size();
    }
    return ruta.substr(0, fin);
  };
  if (auto c = hasta("/run/media/", 2)) return c;
  const auto primera = hasta("/media/", 1);
  if (!primera) return std::nullopt;
  if (!usuarios.count(primera->substr(7))) return primera;
  return hasta("/media/", 2);  // the user's own folder alone is no disk
}

struct Juicio {
  JuicioUnidad juicio;
  std::optional<Montaje> montaje;  // the mounted drive, when connected
};

Juicio juzgar(const std::string& p, const TablasDeMontaje& tablas) {
  const auto todos = montajes_de(tablas.montajes);
  const auto fstab = fstab_de(tablas.fstab);
  const auto reales = montajes_reales(todos, fstab);

  const Montaje* mejor = nullptr;
  for (const auto& m : reales)
    if (dentro_de(p, m.punto) && (!mejor || m.punto.size() > mejor->punto.size())) mejor = &m;
  const std::size_t largo = mejor ? mejor->punto.size() : 1;

  // A disk the system knows of and has not mounted now, deeper than every
  // mounted one: an fstab entry, or an automount point still waiting.
  const auto montado = [&](const std::string& punto) {
    return std::any_of(todos.begin(), todos.end(),
                       [&](const Montaje& m) { return m.punto == punto && m.tipo_fs != "autofs"; });
  };
  std::string pendiente, tipo_pendiente = "sin_raiz";
  bool automontaje = false;
  for (const auto& e : fstab) {
    if (!dentro_de(p, e.punto) || e.punto.size() <= largo || e.punto.size() <= pendiente.size()) continue;
    if (punto_del_sistema(e.punto) || montado(e.punto)) continue;
    if (tipos_pseudo().count(e.tipo_fs) && !es_ram(e.tipo_fs) && e.tipo_fs != "autofs") continue;
    pendiente = e.punto;
    tipo_pendiente = es_de_red(e.tipo_fs) ? "red" : "sin_raiz";
    automontaje = e.automontaje;
  }
  for (const auto& m : todos)
    if (m.tipo_fs == "autofs" && dentro_de(p, m.punto) && m.punto.size() > largo && !punto_del_sistema(m.punto) &&
        m.punto.size() >= pendiente.size()) {
      if (m.punto.size() > pendiente.size()) tipo_pendiente = "sin_raiz";
      for (const auto& e : fstab)
        if (e.punto == m.punto && es_de_red(e.tipo_fs)) tipo_pendiente = "red";
      pendiente = m.punto;
      automontaje = true;
    }
  if (!pendiente.empty())
    return {{{pendiente, false, tipo_pendiente}, automontaje ? pendiente : ""}, std::nullopt};

  if (mejor && mejor->punto != "/") return {{{mejor->punto, true, tipo_por_tablas(*mejor)}, ""}, *mejor};
  if (const auto medios = carpeta_de_medios(p, usuarios_de(tablas.usuarios)))
    return {{{*medios, false, "sin_raiz"}, ""}, std::nullopt};
  return {{{"/", true, "local"}, ""}, mejor ? std::optional<Montaje>(*mejor) : std::nullopt};
}

// Looking up the path makes the system mount what waits at an automount
// point; a server that does not answer holds only a thread of its own.
void tocar_con_limite(const fs::path& ruta, const std::string& punto) {
  const std::string texto = ruta.string();
  interno::con_limite("tocar:" + punto, LIMITE_RED, [texto] {
    struct stat st {};
    (void)::stat(texto.c_str(), &st);
  });
}

}  // namespace

JuicioUnidad juzgar_unidad(const std::string& ruta, const TablasDeMontaje& tablas) {
  return juzgar(ruta, tablas).juicio;
}

UnidadDeRuta unidad_de_en(const fs::path& ruta, const fs::path& raiz,
                          const std::function<void(const fs::path&, const std::string&)>& tocar) {
  const std::string texto = ruta.string();
  if (texto.empty()) return {"", false, "desconocida"};
  if (texto.rfind("//", 0) == 0 || texto.rfind("\\\\", 0) == 0) return {"", false, "red"};
  const std::string p = normal_absoluta(ruta);
  Juicio j = juzgar(p, tablas_en(raiz));
  if (!j.juicio.automontaje.empty()) {
    (tocar ? tocar : tocar_con_limite)(raiz / p.substr(1), j.juicio.automontaje);
    j = juzgar(p, tablas_en(raiz));
  }
  UnidadDeRuta u = j.juicio.unidad;
  if (u.conectada && u.tipo == "local" && j.montaje && u.unidad != "/") u.tipo = tipo_de(*j.montaje, raiz);
  return u;
}

UnidadDeRuta unidad_de(const fs::path& ruta) { return unidad_de_en(ruta, "/"); }

std::string tipo_unidad(const fs::path& ruta) { return unidad_de(ruta).tipo; }

std::vector<FichaUnidad> unidades_en(const fs::path& raiz) {
  std::vector<FichaUnidad> lista;
  const TablasDeMontaje tablas = tablas_en(raiz);
  auto montajes = montajes_reales(montajes_de(tablas.montajes), fstab_de(tablas.fstab));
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
