# shellcheck shell=bash disable=SC2034  # RESOLVER_PID and SERVER_PID are the caller's
# ircd-hybrid 8.2 for bench/server-bench, sourced inside its namespace. It always looks up the
# name of each client, so /etc/resolv.conf is replaced (in this mount namespace only) by one
# that points at bench/nxdomain-resolver.py, which answers at once. It refuses to run as root,
# so it runs as Debian's "irc" user with copies of the key and certificate it can read.
#
# Changed from the reference configuration, each for the benchmark's load from one address:
#   class users: number_per_ip_local 2 -> 100000, number_per_ip_global 8 -> 100000,
#     max_number 100 -> 100000, number_per_cidr 16 -> 100000, cidr_bitlen_ipv4 24 -> 32,
#     sendq 100 kbytes -> 16 megabytes, recvq 2560 bytes -> 1 megabyte,
#     ping_time 90 seconds -> 10 minutes;
#   auth *@*: flags exceed_limit, can_flood (no flood limit), no_tilde; no need_ident;
#   serverinfo: default_max_clients 512 -> 19000, max_nick_length 9 -> 30;
#   general: disable_auth no -> yes (no ident), throttle_count 1 -> 100000,
#     throttle_time 2 seconds -> 0 (connection throttle per IP), default_floodcount 10 ->
#     100000, ping_cookie no;
#   channel: max_channels 25 (kept), default_join_flood_count 18 -> 100000.
HY="$WORK/hybrid"
mkdir -p "$HY"
cp "$PKI/server.pem" "$PKI/server.key" "$HY/"
echo "roomchat bench" >"$HY/motd.txt"
cat >"$HY/ircd.conf" <<HYEOF
serverinfo {
	name = "irc.bench";
	sid = "0BE";
	description = "bench";
	network_name = "bench";
	network_description = "bench";
	hub = no;
	default_max_clients = 19000;
	max_nick_length = 30;
	rsa_private_key_file = "$HY/server.key";
	tls_certificate_file = "$HY/server.pem";
};
admin { name = "bench"; description = "bench"; email = "<bench@localhost>"; };
class {
	name = "users";
	ping_time = 10 minutes;
	number_per_ip_local = 100000;
	number_per_ip_global = 100000;
	max_number = 100000;
	cidr_bitlen_ipv4 = 32;
	cidr_bitlen_ipv6 = 128;
	number_per_cidr = 100000;
	sendq = 16 megabytes;
	recvq = 1 megabyte;
};
listen { flags = tls; host = "127.0.0.1"; port = $HYBRID_PORT; };
auth { user = "*@*"; class = "users"; flags = exceed_limit, can_flood, no_tilde; };
motd { mask = "*"; file = "$HY/motd.txt"; };
channel { max_channels = 25; default_join_flood_count = 100000; default_join_flood_time = 1 second; };
general {
	disable_auth = yes;
	throttle_count = 100000;
	throttle_time = 0 seconds;
	default_floodcount = 100000;
	default_floodtime = 1 second;
	ping_cookie = no;
	max_targets = 4;
};
modules {
	path = "/usr/lib/ircd-hybrid/modules";
	path = "/usr/lib/ircd-hybrid/modules/autoload";
};
log { use_logging = no; };
HYEOF
chown -R irc:irc "$HY"
echo "nameserver 127.0.0.1" >"$HY/resolv.conf"
mount --bind "$HY/resolv.conf" /etc/resolv.conf
python3 "$ROOT/bench/nxdomain-resolver.py" >"$HY/resolver.log" 2>&1 &
RESOLVER_PID=$!
for _ in $(seq 50); do
    grep -q ready "$HY/resolver.log" && break
    sleep 0.1
done

start_hybrid() {
    # -foreground keeps it our child; its databases and pid file live in $HY.
    setpriv --reuid=irc --regid=irc --clear-groups ircd-hybrid -foreground \
        -configfile "$HY/ircd.conf" -pidfile "$HY/ircd.pid" -logfile "$HY/ircd.log" \
        -klinefile "$HY/kline.db" -dlinefile "$HY/dline.db" -xlinefile "$HY/xline.db" \
        -resvfile "$HY/resv.db" >"$HY/stdout.log" 2>&1 &
    SERVER_PID=$!
}
