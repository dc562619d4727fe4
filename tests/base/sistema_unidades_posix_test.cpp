#include <sys/statvfs.h>

#include <filesystem>
#include <thread>

#include "base/sistema.h"
#include "comun/comun.h"

namespace fs = std::filesystem;
using namespace tresol::base;
using tresol::pruebas::CarpetaTemporal;
using tresol::pruebas::escribir;

namespace {

// A small system tree: a root disk, a home partition, a USB stick at its
// desktop place, an NFS share, a USB hard disk that says it is not
// removable, and what must be left out (pseudo file systems, a file bind
// mount, a snap image).
class SistemaDePrueba : public ::testing::Test {
 protected:
  void SetUp() override {
    escribir(t / "proc/self/mountinfo",
             "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
             "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
             "29 28 8:17 / /media/ana/USB\\040DATOS rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
             "30 28 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
             "31 28 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
             "32 28 8:2 / /home rw master:1 - ext4 /dev/sda2 rw\n"
             "33 28 8:1 /var/lib/c/hosts /etc/hosts rw - ext4 /dev/sda1 rw\n"
             "34 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
             "35 28 8:33 / /srv/copias rw - ext4 /dev/sdc1 rw\n"
             "36 28 0:60 / /run/user/1000 rw - tmpfs tmpfs rw\n");
    escribir(t / "etc/fstab",
             "# <file system> <mount point> <type> <options> <dump> <pass>\n"
             "UUID=1 / ext4 defaults 0 1\n"
             "UUID=2 /home ext4 defaults 0 2\n"
             "/dev/sdd1 /mnt/copia ext4 noauto 0 0\n"
             "//nas/share /mnt/smb cifs noauto 0 0\n"
             "UUID=3 none swap sw 0 0\n");
    for (const char* p : {"media/ana/USB DATOS", "mnt/nas", "home", "srv/copias", "snap/core/1"})
      fs::create_directories(t / p);
    escribir(t / "etc/hosts", "127.0.0.1 localhost\n");
    const fs::path pci = t / "sys/devices/pci0000:00";
    dispositivo(pci / "ata1/host0/block/sda", "0", {"sda1", "sda2"});
    dispositivo(pci / "usb1/1-1/host6/block/sdb", "1", {"sdb1"});
    dispositivo(pci / "usb2/2-1/host7/block/sdc", "0", {"sdc1"});
    fs::create_directories(t / "sys/dev/block");
    enlace("sys/dev/block/8:1", "../../devices/pci0000:00/ata1/host0/block/sda/sda1");
    enlace("sys/dev/block/8:2", "../../devices/pci0000:00/ata1/host0/block/sda/sda2");
    enlace("sys/dev/block/8:17", "../../devices/pci0000:00/usb1/1-1/host6/block/sdb/sdb1");
    enlace("sys/dev/block/8:33", "../../devices/pci0000:00/usb2/2-1/host7/block/sdc/sdc1");
    fs::create_directories(t / "dev/disk/by-label");
    enlace("dev/disk/by-label/USB\\x20DATOS", "../../sdb1");
    enlace("dev/disk/by-label/casa", "../../sda2");
  }

  void dispositivo(const fs::path& disco, const char* extraible, std::initializer_list<const char*> partes) {
    escribir(disco / "removable", std::string(extraible) + "\n");
    for (const char* p : partes) escribir(disco / p / "partition", "1\n");
  }
  void enlace(const char* donde, const char* destino) { fs::create_symlink(destino, t / donde); }

  CarpetaTemporal t;
};

}  // namespace

TEST_F(SistemaDePrueba, UnidadesSonLosSistemasDeFicherosRealesEnOrden) {
  const auto lista = unidades_en(t.ruta());
  struct Esperada {
    const char* punto;
    const char* tipo;
    const char* etiqueta;
    bool sistema;
  };
  const Esperada esperadas[] = {
      {"/", "local", "Raíz", true},
      {"/home", "local", "casa", false},
      {"/media/ana/USB DATOS", "extraible", "USB DATOS", false},
      {"/mnt/nas", "red", "", false},
      {"/srv/copias", "extraible", "", false},
  };
  ASSERT_EQ(lista.size(), std::size(esperadas));
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const auto& u = lista[i];
    SCOPED_TRACE(u.letra);
    EXPECT_EQ(u.letra, esperadas[i].punto);
    EXPECT_EQ(u.ruta, esperadas[i].punto);
    EXPECT_EQ(u.tipo, esperadas[i].tipo);
    EXPECT_EQ(u.etiqueta, esperadas[i].etiqueta);
    EXPECT_EQ(u.sistema, esperadas[i].sistema);
    EXPECT_EQ(u.serie.size(), 8u);
    EXPECT_EQ(u.serie.find_first_not_of("0123456789ABCDEF"), std::string::npos) << u.serie;
    EXPECT_GT(u.total, 0u);
    EXPECT_LE(u.libre, u.total);
  }
  std::vector<std::string> claves;
  const tresol::Json primera = a_json(lista[0]);
  for (const auto& [clave, valor] : primera.items()) claves.push_back(clave);
  EXPECT_EQ(claves, (std::vector<std::string>{"letra", "ruta", "tipo", "etiqueta", "serie", "total",
                                              "libre", "sistema"}));
}

TEST_F(SistemaDePrueba, ElPuntoMontadoEncimaEsElQueCuenta) {
  // A later line for the same point hides the earlier one.
  escribir(t / "proc/self/mountinfo", tresol::pruebas::leer(t / "proc/self/mountinfo") +
                                          "40 29 0:70 / /media/ana/USB\\040DATOS rw - tmpfs tmpfs rw\n");
  for (const auto& u : unidades_en(t.ruta())) EXPECT_NE(u.letra, "/media/ana/USB DATOS");
}

TEST_F(SistemaDePrueba, SinTablaDeMontajesQuedaLaRaizSola) {
  fs::remove(t / "proc/self/mountinfo");
  const auto lista = unidades_en(t.ruta());
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(tresol::json_texto(a_json(lista[0])),
            R"({"letra":"/","ruta":"/","tipo":"local","etiqueta":"Raíz","serie":"00000000","total":0,"libre":0,"sistema":true})");
}

TEST_F(SistemaDePrueba, UnidadDeUnaRuta) {
  struct Caso {
    const char* ruta;
    const char* unidad;
    bool conectada;
    const char* tipo;
  };
  const Caso casos[] = {
      {"/media/ana/USB DATOS/Copias", "/media/ana/USB DATOS", true, "extraible"},
      {"/media/ana/USB DATOS", "/media/ana/USB DATOS", true, "extraible"},
      {"/media/ana/OTRO/Copias", "/media/ana/OTRO", false, "sin_raiz"},  // unplugged
      {"/run/media/ana/X/a", "/run/media/ana/X", false, "sin_raiz"},
      {"/mnt/copia/trabajo", "/mnt/copia", false, "sin_raiz"},  // in fstab, not mounted
      {"/mnt/smb/x", "/mnt/smb", false, "red"},
      {"/mnt/nas/a/b", "/mnt/nas", true, "red"},
      {"/home/ana/doc", "/home", true, "local"},
      {"/homero", "/", true, "local"},
      {"/srv/copias/../otra", "/", true, "local"},
      {"/srv/copias/", "/srv/copias", true, "extraible"},
      {"/media/ana", "/", true, "local"},
      {"/dev/shm/x", "/", true, "local"},
      {"", "", false, "desconocida"},
      {"//NAS/copias", "", false, "red"},
      {"\\\\NAS\\copias", "", false, "red"},
      {"\\\\?\\C:\\x", "", false, "red"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ruta);
    const auto u = unidad_de_en(c.ruta, t.ruta());
    EXPECT_EQ(u.unidad, c.unidad);
    EXPECT_EQ(u.conectada, c.conectada);
    EXPECT_EQ(u.tipo, c.tipo);
  }
}

TEST(Unidades, EnEsteSistema) {
  EXPECT_FALSE(es_ruta_de_red("/"));
  const auto lista = unidades();
  ASSERT_FALSE(lista.empty());
  EXPECT_EQ(lista[0].letra, "/");
  EXPECT_TRUE(lista[0].sistema);
  EXPECT_GT(lista[0].total, 0u);
}

TEST(Espacio, EsElDelVolumenYCeroSiNoSePuedeLeer) {
  CarpetaTemporal t;
  fs::create_directories(t / "a/b");
  struct statvfs s {};
  ASSERT_EQ(statvfs(t.ruta().c_str(), &s), 0);
  const Espacio e = espacio(t / "a/b");
  EXPECT_EQ(e.total, static_cast<uint64_t>(s.f_blocks) * s.f_frsize);
  EXPECT_GT(e.total, 0u);
  EXPECT_LE(e.libre, e.total);
  const Espacio nada = espacio(t / "no-existe");
  EXPECT_EQ(nada.total, 0u);
  EXPECT_EQ(nada.libre, 0u);
}
