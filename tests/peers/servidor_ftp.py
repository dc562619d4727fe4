#!/usr/bin/python3
"""FTP and FTPS server for the FTP destination's tests (pyftpdlib).

Run with Debian's own interpreter, which sees python3-pyftpdlib:
  /usr/bin/python3 servidor_ftp.py --puerto N --raiz DIR [options]

Options:
  --usuario U --clave C     a user with every right on DIR (anonymous too)
  --cert F --clave-tls F    explicit TLS, required on control and data
  --transcripcion F         every command received, one per line (PASS hidden)
  --control DIR             the file DIR/cortar drops every session (it is
                            removed once done), as a server does with idle ones
  --bienvenida T            the welcome text
  --rnto-sin-reemplazo      RNTO onto an existing file is refused, as on
                            servers that cannot rename over a file
  --pide-acct               PASS is answered 332: the login ends with ACCT
  --solo-lectura            the user may list and read only: every STOR, MKD,
                            DELE and rename is refused with 550
A STOR whose name holds "corte-en-medio" drops the whole session after the
first 64 KiB, like a server or a network that goes away mid-upload.
"""
import argparse
import os
import sys
import weakref

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

PERMISOS = "elradfmwMT"
PERMISOS_LECTURA = "elr"
CORTE = "corte-en-medio"
LIMITE_CORTE = 65536

sesiones = weakref.WeakSet()
transcripcion = None


class CorteEnMedio:
    """Data channel that drops the session part-way through a marked upload."""

    # pyftpdlib reads through handle_read_event (an alias of handle_read).
    def handle_read_event(self):
        super().handle_read_event()
        nombre = getattr(self.file_obj, "name", "") or ""
        if CORTE in os.path.basename(str(nombre)) and self.tot_bytes_received > LIMITE_CORTE:
            canal = self.cmd_channel
            self.close()
            canal.close()


class DatosPlanos(CorteEnMedio, DTPHandler):
    pass


class DatosTls(CorteEnMedio, TLS_DTPHandler):
    # libcurl starts the data channel's TLS handshake before the transfer
    # command; pyftpdlib 1.5.7 closes a channel that is readable before it is
    # set up, unless the handshake is still pending.
    def readable(self):
        return self._ssl_accepting or super().readable()


class Comun:
    rnto_sin_reemplazo = False
    pide_acct = False
    _clave_pendiente = None
    # A refused login is answered at once (pyftpdlib waits 3 s by default).
    auth_failed_timeout = 0.05

    def handle(self):
        sesiones.add(self)
        super().handle()

    def pre_process_command(self, line, cmd, arg):
        if transcripcion is not None:
            texto = "PASS ******" if cmd == "PASS" else line
            transcripcion.write(texto + "\n")
            transcripcion.flush()
        return super().pre_process_command(line, cmd, arg)

    def ftp_PASS(self, line):
        if self.pide_acct and self.username:
            self._clave_pendiente = line
            self.respond("332 Need account for login.")
            return
        return super().ftp_PASS(line)

    def ftp_ACCT(self, line):
        if self._clave_pendiente is None:
            self.respond("503 Login with USER and PASS first.")
            return
        clave, self._clave_pendiente = self._clave_pendiente, None
        return super().ftp_PASS(clave)

    def ftp_RNTO(self, path):
        if self.rnto_sin_reemplazo and self._rnfr and os.path.exists(path):
            self._rnfr = None
            self.respond("550 Cannot rename over an existing file.")
            return
        return super().ftp_RNTO(path)


def con_acct(ordenes):
    ordenes = dict(ordenes)
    ordenes["ACCT"] = dict(perm=None, auth=False, arg=None, help="Syntax: ACCT [<SP> account]")
    return ordenes


class ManejadorPlano(Comun, FTPHandler):
    dtp_handler = DatosPlanos
    proto_cmds = con_acct(FTPHandler.proto_cmds)


class ManejadorTls(Comun, TLS_FTPHandler):
    dtp_handler = DatosTls
    proto_cmds = con_acct(TLS_FTPHandler.proto_cmds)
    tls_control_required = True
    tls_data_required = True


def vigilar(control):
    marca = os.path.join(control, "cortar")
    if os.path.exists(marca):
        for s in list(sesiones):
            try:
                s.close()
            except Exception:
                pass
        os.remove(marca)


def main():
    global transcripcion
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--raiz", required=True)
    p.add_argument("--usuario", default="tester")
    p.add_argument("--clave", default="secreto")
    p.add_argument("--cert")
    p.add_argument("--clave-tls")
    p.add_argument("--transcripcion")
    p.add_argument("--control")
    p.add_argument("--bienvenida")
    p.add_argument("--rnto-sin-reemplazo", action="store_true")
    p.add_argument("--pide-acct", action="store_true")
    p.add_argument("--solo-lectura", action="store_true")
    a = p.parse_args()

    permisos = PERMISOS_LECTURA if a.solo_lectura else PERMISOS
    autorizador = DummyAuthorizer()
    autorizador.add_user(a.usuario, a.clave, a.raiz, perm=permisos)
    autorizador.add_anonymous(a.raiz, perm=permisos)

    if a.cert:
        manejador = ManejadorTls
        manejador.certfile = a.cert
        manejador.keyfile = a.clave_tls
    else:
        manejador = ManejadorPlano
    manejador.authorizer = autorizador
    manejador.rnto_sin_reemplazo = a.rnto_sin_reemplazo
    manejador.pide_acct = a.pide_acct
    manejador.permit_foreign_addresses = False
    if a.bienvenida is not None:
        manejador.banner = a.bienvenida
    if a.transcripcion:
        transcripcion = open(a.transcripcion, "a", encoding="utf-8", errors="replace")

    servidor = FTPServer(("127.0.0.1", a.puerto), manejador)
    if a.control:
        servidor.ioloop.call_every(0.05, vigilar, a.control)
    print("escuchando en 127.0.0.1:%d" % a.puerto, flush=True)
    servidor.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
