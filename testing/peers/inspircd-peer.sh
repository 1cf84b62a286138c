#!/bin/bash
# A real IRC server on loopback for the chat transport tests.
# Usage: inspircd-peer.sh <work dir> <port>
# Makes a self-signed certificate for 127.0.0.1 in the work dir (kept across
# restarts of the same dir, so clients trust it again), writes the config and
# becomes inspircd in the foreground: signals reach the server itself. The
# caller waits for the port.
set -eu
# A crashing server must not leave a core dump in the tree.
ulimit -c 0
dir=$1
port=$2
mkdir -p "$dir"
if [ ! -f "$dir/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
fi
: > "$dir/motd.txt"
cat > "$dir/inspircd.conf" <<CONF
<server name="irc.test.local" description="test server" network="TestNet">
<admin name="test" nick="test" email="test@localhost">
<module name="ssl_gnutls">
<sslprofile name="Clients" provider="gnutls" certfile="$dir/cert.pem" keyfile="$dir/key.pem"
  dhfile="" hash="sha256" requestclientcert="no">
<bind address="127.0.0.1" port="$port" type="clients" sslprofile="Clients">
<connect allow="*" timeout="60" threshold="1000" pingfreq="120" hardsendq="4M" softsendq="1M"
  recvq="64K" localmax="1000" globalmax="1000" useident="no" resolvehostnames="no"
  commandrate="100000" fakelag="off">
<module name="cap">
<module name="ircv3">
<module name="ircv3_ctctags">
<module name="ircv3_msgid">
<module name="ircv3_servertime">
<module name="ircv3_echomessage">
<files motd="$dir/motd.txt">
<channels users="100" opers="100">
<dns timeout="1">
<pid file="$dir/inspircd.pid">
<options prefixquit="Quit: " syntaxhints="no" announcets="yes" pingwarning="15">
<security hideserver="" userstats="Pu" flatlinks="no" hidesplits="no" maxtargets="20">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="default" target="$dir/inspircd.log">
CONF
exec inspircd --nofork --runasroot --config="$dir/inspircd.conf"
