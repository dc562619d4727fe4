#!/usr/bin/python3
"""SMTP server for the tests, on 127.0.0.1.

Plain, STARTTLS or TLS from the first byte, with or without AUTH. Each message
received is written to the folder as one JSON file (mensaje-NNNN.json, made
whole by a rename) holding the envelope, how the session went, the raw bytes
and the message as Python's own e-mail parser reads it, so the tests check the
MIME text against an independent reader.
"""
import argparse
import base64
import email
import email.policy
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def leer_argumentos():
    p = argparse.ArgumentParser()
    p.add_argument("--puerto", type=int, required=True)
    p.add_argument("--carpeta", required=True)
    p.add_argument("--tls", choices=["ninguno", "starttls", "ssl"], default="ninguno")
    p.add_argument("--cert")
    p.add_argument("--clave-cert")
    p.add_argument("--starttls-opcional", action="store_true",
                   help="offer STARTTLS without requiring it")
    p.add_argument("--usuario", help="require AUTH with this login")
    p.add_argument("--clave", default="")
    p.add_argument("--cerrar-en-auth", action="store_true",
                   help="drop the connection when the client authenticates")
    return p.parse_args()


class Buzon:
    def __init__(self, carpeta):
        self.carpeta = carpeta
        self.cuenta = 0
        self.cerrojo = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        crudo = envelope.original_content or envelope.content
        if isinstance(crudo, str):
            crudo = crudo.encode("utf-8", "surrogateescape")
        m = email.message_from_bytes(crudo, policy=email.policy.default)
        partes = []
        for parte in m.walk():
            if parte.is_multipart():
                continue
            partes.append({
                "tipo": parte.get_content_type(),
                "charset": parte.get_content_charset(),
                "codificacion": parte.get("Content-Transfer-Encoding"),
                # Line ends as a mail program shows them.
                "texto": parte.get_content().replace("\r\n", "\n"),
            })
        usuario = None
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            usuario = session.auth_data.login.decode("utf-8", "replace")
        datos = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "usuario": usuario,
            "crudo": base64.b64encode(crudo).decode("ascii"),
            "cabeceras": [[k, str(v)] for k, v in m.items()],
            "asunto": str(m["Subject"]),
            "de": str(m["From"]),
            "de_nombre": m["From"].addresses[0].display_name if m["From"] else None,
            "de_direccion": m["From"].addresses[0].addr_spec if m["From"] else None,
            "para": str(m["To"]),
            "fecha": str(m["Date"]),
            "id": str(m["Message-ID"]),
            "tipo": m.get_content_type(),
            "partes": partes,
            "linea_maxima": max(len(l) for l in crudo.split(b"\r\n")),
            "defectos": [type(d).__name__ for p in m.walk() for d in p.defects],
        }
        with self.cerrojo:
            self.cuenta += 1
            nombre = os.path.join(self.carpeta, "mensaje-%04d.json" % self.cuenta)
        with open(nombre + ".tmp", "w", encoding="utf-8") as f:
            json.dump(datos, f, ensure_ascii=False)
        os.rename(nombre + ".tmp", nombre)
        return "250 OK"


def autenticador(args):
    def comprobar(server, session, envelope, mechanism, auth_data):
        if args.cerrar_en_auth:
            server.transport.close()
            return AuthResult(success=False, handled=True)
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.usuario.encode("utf-8")
              and auth_data.password == args.clave.encode("utf-8"))
        # handled=False makes the server answer 535; True would leave the client waiting.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)
    return comprobar


def main():
    args = leer_argumentos()
    contexto = None
    if args.tls != "ninguno":
        contexto = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        contexto.load_cert_chain(args.cert, args.clave_cert)
    opciones = dict(hostname="127.0.0.1", port=args.puerto, server_hostname="localhost")
    if args.usuario is not None:
        opciones.update(authenticator=autenticador(args), auth_required=True)
    if args.tls == "starttls":
        opciones.update(tls_context=contexto, require_starttls=not args.starttls_opcional)
    elif args.tls == "ssl":
        # aiosmtpd counts only STARTTLS as TLS when it decides to offer AUTH.
        opciones.update(ssl_context=contexto, auth_require_tls=False)
    controlador = Controller(Buzon(args.carpeta), **opciones)
    controlador.start()
    print("LISTO", args.puerto, flush=True)
    fin = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: fin.set())
    signal.signal(signal.SIGINT, lambda *_: fin.set())
    fin.wait()
    controlador.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
