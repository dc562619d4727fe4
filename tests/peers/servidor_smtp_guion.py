#!/usr/bin/python3
"""Scripted SMTP server for the tests, plain, on 127.0.0.1.

It answers every command as a real server would, except the one step it is
told to refuse, which gets the reply given (several lines when the text holds
line feeds). Each command is written to the log file, one line each, before
it is answered, so a client that has read a reply knows its command is in
the log. Credentials are never written: AUTH lines are logged as the verb and
mechanism, followed by "usuario=<name>" and "clave=ok" or "clave=mal".
"""
import argparse
import base64
import signal
import socket
import sys


def leer_argumentos():
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--registro", required=True)
    p.add_argument("--mecanismos", default="",
                   help="AUTH mechanisms offered after EHLO (none when empty)")
    p.add_argument("--clave", default="", help="the password taken as good")
    p.add_argument("--rechazar", choices=["auth", "mail", "rcpt", "datos", "fin"])
    p.add_argument("--respuesta", default="550 5.7.1 Rechazado")
    return p.parse_args()


class Sesion:
    def __init__(self, conexion, args, registro):
        self.c = conexion
        self.args = args
        self.registro = registro
        self.pendiente = b""

    def anotar(self, texto):
        self.registro.write(texto + "\n")
        self.registro.flush()

    def linea(self):
        while b"\r\n" not in self.pendiente:
            trozo = self.c.recv(65536)
            if not trozo:
                raise EOFError
            self.pendiente += trozo
        linea, self.pendiente = self.pendiente.split(b"\r\n", 1)
        return linea.decode("utf-8", "replace")

    def responder(self, texto):
        self.c.sendall(texto.replace("\n", "\r\n").encode("utf-8") + b"\r\n")

    def rechazo_o(self, paso, bien):
        self.responder(self.args.respuesta if self.args.rechazar == paso else bien)

    def autenticar(self, partes):
        mecanismo = partes[1].upper() if len(partes) > 1 else ""
        self.anotar("AUTH " + mecanismo)
        if mecanismo == "PLAIN":
            datos = partes[2] if len(partes) > 2 else None
            if datos is None:
                self.responder("334 ")
                datos = self.linea()
            _, usuario, clave = base64.b64decode(datos).decode("utf-8").split("\0")
        elif mecanismo == "LOGIN":
            self.responder("334 VXNlcm5hbWU6")
            usuario = base64.b64decode(self.linea()).decode("utf-8")
            self.responder("334 UGFzc3dvcmQ6")
            clave = base64.b64decode(self.linea()).decode("utf-8")
        else:
            self.responder("504 5.5.4 Unrecognized authentication type")
            return
        self.anotar("usuario=" + usuario)
        self.anotar("clave=" + ("ok" if clave == self.args.clave else "mal"))
        self.rechazo_o("auth", "235 2.7.0 Authentication successful")

    def servir(self):
        self.responder("220 guion ESMTP")
        while True:
            orden = self.linea()
            partes = orden.split(" ")
            verbo = partes[0].upper()
            if verbo == "AUTH":
                self.autenticar(partes)
                continue
            self.anotar(orden)
            if verbo in ("EHLO", "HELO"):
                lineas = ["guion"]
                if self.args.mecanismos:
                    lineas.append("AUTH " + self.args.mecanismos)
                lineas.append("8BITMIME")
                self.responder("\n".join(
                    "250%s%s" % (" " if i + 1 == len(lineas) else "-", l) for i, l in enumerate(lineas)))
            elif verbo == "MAIL":
                self.rechazo_o("mail", "250 2.1.0 Ok")
            elif verbo == "RCPT":
                self.rechazo_o("rcpt", "250 2.1.5 Ok")
            elif verbo == "DATA":
                if self.args.rechazar == "datos":
                    self.responder(self.args.respuesta)
                    continue
                self.responder("354 End data with <CR><LF>.<CR><LF>")
                while self.linea() != ".":
                    pass
                self.anotar(".")
                self.rechazo_o("fin", "250 2.0.0 Ok: queued")
            elif verbo == "QUIT":
                self.responder("221 2.0.0 Bye")
                return
            elif verbo in ("RSET", "NOOP"):
                self.responder("250 2.0.0 Ok")
            else:
                self.responder("502 5.5.2 Error: command not recognized")


def main():
    args = leer_argumentos()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    servidor = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    servidor.bind(("127.0.0.1", args.puerto))
    servidor.listen(4)
    print("LISTO", args.puerto, flush=True)
    with open(args.registro, "a", encoding="utf-8") as registro:
        while True:
            conexion, _ = servidor.accept()
            with conexion:
                try:
                    Sesion(conexion, args, registro).servir()
                except (EOFError, OSError, ValueError):
                    pass


if __name__ == "__main__":
    sys.exit(main())
