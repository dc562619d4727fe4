#!/bin/sh
# vsftpd for the FTP destination's tests: anonymous explicit FTPS on
# 127.0.0.1, in the foreground (stopped by its pid).
#   servidor_vsftpd.sh PUERTO CARPETA CERT CLAVE
# CARPETA receives raiz/ (the anonymous root: vsftpd refuses a writable one),
# raiz/subida/ (where clients may write), vacia/, the configuration and the
# protocol log vsftpd.log.
set -eu
puerto=$1
carpeta=$2
cert=$3
clave=$4

mkdir -p "$carpeta/raiz/subida" "$carpeta/vacia"
chmod 755 "$carpeta" "$carpeta/raiz" "$carpeta/raiz/subida"
if [ "$(id -u)" = 0 ]; then
  # Sessions run as the ftp user, which owns only the writable folder.
  chown root:root "$carpeta/raiz"
  chown ftp "$carpeta/raiz/subida"
  propio=NO
else
  propio=YES
fi

cat > "$carpeta/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$puerto
background=NO
run_as_launching_user=$propio
seccomp_sandbox=NO
local_enable=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$carpeta/raiz
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
pasv_enable=YES
pasv_address=127.0.0.1
connect_from_port_20=NO
secure_chroot_dir=$carpeta/vacia
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=$cert
rsa_private_key_file=$clave
vsftpd_log_file=$carpeta/vsftpd.log
log_ftp_protocol=YES
EOF

# Uploads over TLS 1.3 fail now and then with this vsftpd (426 mid-stream);
# capped at 1.2 it is reliable.
cat > "$carpeta/openssl.cnf" <<EOF
openssl_conf = inicio
[inicio]
ssl_conf = ssl
[ssl]
system_default = sistema
[sistema]
MaxProtocol = TLSv1.2
EOF

programa=$(command -v vsftpd || echo /usr/sbin/vsftpd)
exec env OPENSSL_CONF="$carpeta/openssl.cnf" "$programa" "$carpeta/vsftpd.conf"
