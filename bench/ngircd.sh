# shellcheck shell=bash disable=SC2034  # SERVER_PID is the caller's
# ngIRCd 26 for bench/server-bench, sourced inside its namespace. Debian builds it with GnuTLS.
# Started as root it switches to Debian's "irc" user, so it gets copies of the key and
# certificate it can read. -n keeps it in the foreground, our child.
#
# Changed from Debian's configuration (and the built-in defaults), each for the benchmark's load
# from one address:
#   [Limits] MaxConnections 500 -> 0 (no limit), MaxConnectionsIP 10 -> 0 (no limit),
#     MaxJoins 10 -> 0 (no limit), MaxPenaltyTime -1 -> 0 (no penalty times: ngIRCd's flood
#     protection is off), PingTimeout 120 -> 600, PongTimeout 20 -> 600 (registration under
#     load);
#   [Options] DNS yes -> no, Ident yes -> no, PAM -> no (no lookups);
#   [Global] Listen 127.0.0.1 only, the plain port moved to 16667 (nothing connects to it);
#   [SSL] Ports 6699 with the benchmark's certificate; CipherList left at Debian's
#     SECURE128:-VERS-SSL3.0 (GnuTLS), which negotiates TLS 1.3 like the other servers.
# Not settable: the size of a client's write buffer is fixed when ngIRCd is built.
NG="$WORK/ngircd"
mkdir -p "$NG"
cp "$PKI/server.pem" "$PKI/server.key" "$NG/"
echo "roomchat bench" >"$NG/motd.txt"
cat >"$NG/ngircd.conf" <<NGEOF
[Global]
	Name = irc.bench
	Info = bench
	AdminInfo1 = bench
	AdminInfo2 = bench
	AdminEMail = bench@localhost
	Listen = 127.0.0.1
	Ports = 16667
	MotdFile = $NG/motd.txt
	PidFile = $NG/ngircd.pid
	ServerUID = irc
	ServerGID = irc
[Limits]
	MaxConnections = 0
	MaxConnectionsIP = 0
	MaxJoins = 0
	MaxPenaltyTime = 0
	PingTimeout = 600
	PongTimeout = 600
[Options]
	DNS = no
	Ident = no
	PAM = no
[SSL]
	CertFile = $NG/server.pem
	KeyFile = $NG/server.key
	Ports = $NGIRCD_PORT
NGEOF
chown -R irc:irc "$NG"

start_ngircd() {
    ngircd -n -f "$NG/ngircd.conf" >"$NG/stdout.log" 2>&1 &
    SERVER_PID=$!
}
