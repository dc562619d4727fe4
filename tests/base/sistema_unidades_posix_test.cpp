/*
 * Checks how drives are listed and how a path is matched to its drive from Linux's mount table,
 * fstab and account list. The fixture writes those tables, with sysfs and label links, under a
 * temporary folder that unidades_en and unidad_de_en then take as the root of the system. Tests
 * that need another state rewrite or remove the mount table before the call. ReglaDeUnidades
 * passes the same kinds of tables as plain text to juzgar_unidad, and the last two tests ask the
 * machine they run on.
 */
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
    // Fields are mount id, parent id, device number, root inside the file system, mount point and
    // options, then optional fields up to a lone dash, and after it the type and source. shared:5
    // and master:1 are such optional fields, so the type cannot be found by counting columns from
    // the left. A space in a path is written \040: USB\040DATOS must come out as USB DATOS.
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
             "36 28 0:60 / /run/user/1000 rw - tmpfs tmpfs rw\n"
             "37 28 8:49 / /media/backup rw - ext4 /dev/sdd1 rw\n"
             "38 28 0:61 / /mnt/ram rw - tmpfs tmpfs rw,size=1g\n"
             "39 28 0:62 / /mnt/tmp rw - tmpfs tmpfs rw\n");
    // /mnt/copia and /mnt/smb are not mounted, so a path below them must be reported as
    // disconnected instead of falling to the root disk. The tmpfs line is what separates /mnt/ram,
    // which is listed, from /mnt/tmp, which is mounted the same way but absent here.
    escribir(t / "etc/fstab",
             "# <file system> <mount point> <type> <options> <dump> <pass>\n"
             "UUID=1 / ext4 defaults 0 1\n"
             "UUID=2 /home ext4 defaults 0 2\n"
             "/dev/sdd1 /mnt/copia ext4 noauto 0 0\n"
             "//nas/share /mnt/smb cifs noauto 0 0\n"
             "tmpfs /mnt/ram tmpfs size=1g 0 0\n"
             "UUID=3 none swap sw 0 0\n");
    // ana is a person's account, so below /media/ana the drive is one level deeper, as in
    // /media/ana/OTRO. backup is a system account, and /media/backup must be taken as a drive
    // itself.
    escribir(t / "etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "backup:x:34:34:backup:/var/backups:/usr/sbin/nologin\n"
             "ana:x:1000:1000:Ana:/home/ana:/bin/bash\n");
    // snap/core/1 and mnt/tmp get a folder too, so their absence from the list has to come from
    // the mount rules and not from a missing folder.
    for (const char* p : {"media/ana/USB DATOS", "mnt/nas", "home", "srv/copias", "snap/core/1", "media/backup",
                          "mnt/ram", "mnt/tmp"})
      fs::create_directories(t / p);
    escribir(t / "etc/hosts", "127.0.0.1 localhost\n");
    const fs::path pci = t / "sys/devices/pci0000:00";
    // sdc says 0 as sda does, but its path runs through usb2, and /srv/copias on it is expected as
    // extraible. The removable flag alone would make it local.
    dispositivo(pci / "ata1/host0/block/sda", "0", {"sda1", "sda2"});
    dispositivo(pci / "usb1/1-1/host6/block/sdb", "1", {"sdb1"});
    dispositivo(pci / "usb2/2-1/host7/block/sdc", "0", {"sdc1"});
    fs::create_directories(t / "sys/dev/block");
    // A link named by device number leads from a mount line to its partition: 8:33 gives sdc/sdc1.
    // Targets are relative to sys/dev/block, so ../../devices is sys/devices in the tree. 8:49 has
    // no link, and /media/backup still has to come out as local with an empty label.
    enlace("sys/dev/block/8:1", "../../devices/pci0000:00/ata1/host0/block/sda/sda1");
    enlace("sys/dev/block/8:2", "../../devices/pci0000:00/ata1/host0/block/sda/sda2");
    enlace("sys/dev/block/8:17", "../../devices/pci0000:00/usb1/1-1/host6/block/sdb/sdb1");
    enlace("sys/dev/block/8:33", "../../devices/pci0000:00/usb2/2-1/host7/block/sdc/sdc1");
    fs::create_directories(t / "dev/disk/by-label");
    // Label names write a space as \x20, not as the \040 of the mount table. The targets dev/sdb1
    // and dev/sda2 are not created, so these links dangle: they can be matched by the device name
    // they hold, but not by opening them.
    enlace("dev/disk/by-label/USB\\x20DATOS", "../../sdb1");
    enlace("dev/disk/by-label/casa", "../../sda2");
  }

  // Relies on escribir to make the folders, since nothing creates them beforehand. The removable
  // flag belongs to the whole disk, one level above its partitions.
  void dispositivo(const fs::path& disco, const char* extraible, std::initializer_list<const char*> partes) {
    escribir(disco / "removable", std::string(extraible) + "\n");
    for (const char* p : partes) escribir(disco / p / "partition", "1\n");
  }
  void enlace(const char* donde, const char* destino) { fs::create_symlink(destino, t / donde); }

  CarpetaTemporal t;
};

}  // namespace

// The 13 mount lines leave seven drives, sorted by mount point and not by their order in the
// table: /home comes after /mnt/nas there and second here.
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
      {"/media/backup", "local", "", false},
      {"/mnt/nas", "red", "", false},
      {"/mnt/ram", "ram", "", false},  // a tmpfs of fstab; /mnt/tmp is not one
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

// The stick's own line stays in the table, so hiding it depends on the later tmpfs line winning.
// That tmpfs is not in fstab and is not listed either, which leaves nothing at the point.
TEST_F(SistemaDePrueba, ElPuntoMontadoEncimaEsElQueCuenta) {
  // A later line for the same point hides the earlier one.
  escribir(t / "proc/self/mountinfo", tresol::pruebas::leer(t / "proc/self/mountinfo") +
                                          "40 29 0:70 / /media/ana/USB\\040DATOS rw - tmpfs tmpfs rw\n");
  for (const auto& u : unidades_en(t.ruta())) EXPECT_NE(u.letra, "/media/ana/USB DATOS");
}

// fstab and the device links are still in the tree, yet the answer is one fixed root entry with a
// zero serial and zero sizes, not an empty list.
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
  // The deepest mount that holds the path wins, compared by whole names: /homero is not inside
  // /home. Dots are resolved first, so /srv/copias/../otra becomes /srv/otra and falls to the root
  // disk. /mnt/smb is red even when absent, because fstab gives its type as cifs, while ext4 at
  // /mnt/copia gives sin_raiz.
  const Caso casos[] = {
      {"/media/ana/USB DATOS/Copias", "/media/ana/USB DATOS", true, "extraible"},
      {"/media/ana/USB DATOS", "/media/ana/USB DATOS", true, "extraible"},
      {"/media/ana/OTRO/Copias", "/media/ana/OTRO", false, "sin_raiz"},  // unplugged
      {"/media/backup/Copias", "/media/backup", true, "local"},  // mounted by hand
      {"/media/otro/Copias", "/media/otro", false, "sin_raiz"},
      {"/mnt/ram/copias", "/mnt/ram", true, "ram"},
      {"/mnt/tmp/copias", "/", true, "local"},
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

TEST_F(SistemaDePrueba, UnPuntoDeAutomontajeSeTocaAntesDeJuzgarlo) {
  // systemd's automount unit sits at the point until the share is wanted.
  escribir(t / "proc/self/mountinfo", tresol::pruebas::leer(t / "proc/self/mountinfo") +
                                          "50 28 0:80 / /mnt/nfs rw,relatime - autofs systemd-1 rw,fd=45,direct\n");
  escribir(t / "etc/fstab", tresol::pruebas::leer(t / "etc/fstab") +
                                "nas:/copias /mnt/nfs nfs4 noauto,x-systemd.automount,_netdev 0 0\n");
  struct Caso {
    bool monta;  // whether the share mounts when the path is looked up
    bool conectada;
  };
  const std::string original = tresol::pruebas::leer(t / "proc/self/mountinfo");
  for (const Caso c : {Caso{true, true}, Caso{false, false}}) {
    SCOPED_TRACE(c.monta);
    // The first case leaves the nfs4 line in the file; without this reset the second would find
    // the share mounted.
    escribir(t / "proc/self/mountinfo", original);
    std::vector<std::pair<fs::path, std::string>> tocados;
    // The callback stands in for the kernel, which mounts the share when a path below the point is
    // looked up. The verdict must be connected afterwards, so the mount table has to be read again
    // once the callback returns.
    const auto u = unidad_de_en("/mnt/nfs/equipo/trabajo", t.ruta(), [&](const fs::path& ruta, const std::string& punto) {
      tocados.emplace_back(ruta, punto);
      if (c.monta)
        escribir(t / "proc/self/mountinfo", original + "51 50 0:81 / /mnt/nfs rw - nfs4 nas:/copias rw\n");
    });
    ASSERT_EQ(tocados.size(), 1u);
    // The callback gets the path inside the test tree, but the point as the system names it.
    EXPECT_EQ(tocados[0].first, t / "mnt/nfs/equipo/trabajo");
    EXPECT_EQ(tocados[0].second, "/mnt/nfs");
    EXPECT_EQ(u.unidad, "/mnt/nfs");
    EXPECT_EQ(u.conectada, c.conectada);
    EXPECT_EQ(u.tipo, "red");
  }
  // What is mounted already, or no automount point, is never touched.
  for (const char* ruta : {"/mnt/nas/a", "/media/ana/OTRO/x", "/home/ana"})
    unidad_de_en(ruta, t.ruta(), [&](const fs::path& r, const std::string&) { ADD_FAILURE() << r; });
}

// The rule on the tables alone: a root and a home partition, pseudo file
// systems, and what each case adds.
TEST(ReglaDeUnidades, CasosDeLaTablaDeMontajesYDeFstab) {
  const std::string montajes =
      "28 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "22 28 0:21 / /proc rw - proc proc rw\n"
      "31 28 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
      "32 28 8:2 / /home rw - ext4 /dev/sda2 rw\n";
  const std::string fstab = "UUID=1 / ext4 defaults 0 1\nUUID=2 /home ext4 defaults 0 2\n";
  const std::string usuarios =
      "root:x:0:0:root:/root:/bin/bash\n"
      "backup:x:34:34:backup:/var/backups:/usr/sbin/nologin\n"
      "ana:x:1000:1000:Ana:/home/ana:/bin/bash\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  const char* disco_ana = "40 28 8:17 / /media/ana/DISCO rw,nosuid - vfat /dev/sdb1 rw\n";
  const char* backup = "41 28 8:33 / /media/backup rw - ext4 /dev/sdc1 rw\n";
  const char* backup_fstab = "/dev/sdc1 /media/backup ext4 nofail 0 2\n";
  const char* automontaje = "42 28 0:45 / /mnt/nas rw,relatime - autofs systemd-1 rw,fd=5,direct\n";
  const char* nfs_fstab = "nas:/export /mnt/nas nfs noauto,x-systemd.automount,_netdev 0 0\n";
  const char* nfs_montado = "43 42 0:50 / /mnt/nas rw - nfs nas:/export rw,vers=4.2\n";
  // An indirect autofs point holds its shares in folders below it: /net is the point, /net/nas the
  // share.
  const char* red_auto = "44 28 0:46 / /net rw - autofs -hosts rw,fd=7,indirect\n";
  struct Caso {
    const char* que;
    std::string mas_montajes;
    std::string mas_fstab;
    const char* ruta;
    const char* unidad;
    bool conectada;
    const char* tipo;
    // The automount point that still waits for a lookup; empty when there is none, or when the
    // share is already mounted.
    const char* automontaje = "";
  };
  // No device links reach this rule, so the vfat disk at /media/ana/DISCO is local here, although
  // the fixture's stick comes out as extraible. The indirect share changes its unit once mounted,
  // from /net to /net/nas. /media/ana/DISCO/dentrox shares letters but no whole name with the
  // nested mount, so it stays on the outer one.
  const Caso casos[] = {
      {"disco de usuario montado", disco_ana, "", "/media/ana/DISCO/Copias", "/media/ana/DISCO", true, "local"},
      {"disco de usuario quitado", "", "", "/media/ana/DISCO/Copias", "/media/ana/DISCO", false, "sin_raiz"},
      {"carpeta del usuario sola", "", "", "/media/ana", "/", true, "local"},
      {"/media/<nombre> montado a mano", backup, "", "/media/backup/Copias", "/media/backup", true, "local"},
      {"/media/<nombre> sin montar", "", "", "/media/backup/Copias", "/media/backup", false, "sin_raiz"},
      {"/media/<nombre> de fstab montado", backup, backup_fstab, "/media/backup/Copias", "/media/backup", true, "local"},
      {"/media/<nombre> de fstab sin montar", "", backup_fstab, "/media/backup/Copias", "/media/backup", false,
       "sin_raiz"},
      {"cuenta del sistema no es usuario", "", "", "/media/nobody/X/a", "/media/nobody", false, "sin_raiz"},
      {"/run/media montado", "45 28 8:17 / /run/media/ana/X rw - exfat /dev/sdb1 rw\n", "", "/run/media/ana/X/c",
       "/run/media/ana/X", true, "local"},
      {"/run/media sin montar", "", "", "/run/media/ana/X/c", "/run/media/ana/X", false, "sin_raiz"},
      {"NFS de automontaje antes", automontaje, nfs_fstab, "/mnt/nas/copias", "/mnt/nas", false, "red", "/mnt/nas"},
      {"NFS de automontaje después", std::string(automontaje) + nfs_montado, nfs_fstab, "/mnt/nas/copias",
       "/mnt/nas", true, "red"},
      {"autofs indirecto antes", red_auto, "", "/net/nas/copias", "/net", false, "sin_raiz", "/net"},
      {"autofs indirecto después", std::string(red_auto) + "46 44 0:51 / /net/nas rw - nfs4 nas:/ rw\n", "",
       "/net/nas/copias", "/net/nas", true, "red"},
      {"tmpfs de fstab", "47 28 0:60 / /mnt/ram rw - tmpfs tmpfs rw\n", "tmpfs /mnt/ram tmpfs size=1g 0 0\n",
       "/mnt/ram/x", "/mnt/ram", true, "ram"},
      {"tmpfs fuera de fstab", "47 28 0:60 / /mnt/ram rw - tmpfs tmpfs rw\n", "", "/mnt/ram/x", "/", true, "local"},
      {"tmpfs del sistema", "", "tmpfs /dev/shm tmpfs defaults 0 0\n", "/dev/shm/x", "/", true, "local"},
      {"montaje enlazado", "48 28 8:2 /ana/datos /srv/datos rw - ext4 /dev/sda2 rw\n", "", "/srv/datos/x",
       "/srv/datos", true, "local"},
      {"montajes anidados, el interior", std::string(disco_ana) + "49 40 8:49 / /media/ana/DISCO/dentro rw - ext4 "
       "/dev/sdd1 rw\n", "", "/media/ana/DISCO/dentro/x", "/media/ana/DISCO/dentro", true, "local"},
      {"montajes anidados, el exterior", std::string(disco_ana) + "49 40 8:49 / /media/ana/DISCO/dentro rw - ext4 "
       "/dev/sdd1 rw\n", "", "/media/ana/DISCO/dentrox", "/media/ana/DISCO", true, "local"},
      {"fstab dentro de una partición montada", "", "nas:/x /home/ana/nas nfs noauto 0 0\n", "/home/ana/nas/c",
       "/home/ana/nas", false, "red"},
      {"partición montada", "", "", "/home/ana/doc", "/home", true, "local"},
      {"disco del sistema", "", "", "/srv/copias", "/", true, "local"},
      {"red montada", "50 28 0:52 / /mnt/smb rw - cifs //nas/s rw\n", "", "/mnt/smb/a", "/mnt/smb", true, "red"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    const JuicioUnidad j = juzgar_unidad(c.ruta, {montajes + c.mas_montajes, fstab + c.mas_fstab, usuarios});
    EXPECT_EQ(j.unidad.unidad, c.unidad);
    EXPECT_EQ(j.unidad.conectada, c.conectada);
    EXPECT_EQ(j.unidad.tipo, c.tipo);
    EXPECT_EQ(j.automontaje, c.automontaje);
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
  // f_blocks counts units of f_frsize, and the cast keeps the product in 64 bits: 2097152 blocks
  // of 4096 bytes are 8 GiB, beyond 32 bits. Free space is compared with the total alone, since it
  // can change between the two calls.
  EXPECT_EQ(e.total, static_cast<uint64_t>(s.f_blocks) * s.f_frsize);
  EXPECT_GT(e.total, 0u);
  EXPECT_LE(e.libre, e.total);
  const Espacio nada = espacio(t / "no-existe");
  EXPECT_EQ(nada.total, 0u);
  EXPECT_EQ(nada.libre, 0u);
}
