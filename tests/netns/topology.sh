# shellcheck shell=bash
# The private network the relayed road runs on, sourced by the test driver (bash, as root).
#
# One bridge inside a namespace of its own ("net"), and one namespace per party, each joined to the
# bridge by a veth pair, with an address of 10.77.0.0/24. Those addresses exist only inside these
# namespaces: nothing here touches the host's interfaces, routes or firewall. Names carry the
# driver's process id, so two runs never meet.
#
#   agent     10.77.0.10   the customer's computer: the agent on an Xvfb screen of its own
#   engineer  10.77.0.20   the engineer's console
#   relay1    10.77.0.31   coturn, TLS on 443 only, TCP relays only
#   relay2    10.77.0.32   a second, independent coturn node with the same secret
#   portal    10.77.0.40   the development portal (HTTPS)
#   proxy     10.77.0.50   tinyproxy, CONNECT to port 443 only
#
# The agent's and the engineer's namespaces have a firewall of their own (nftables): out only to
# the relays' TLS port and the portal's, never to each other; in only what answers their own
# connections. What they may not send is refused at once (ICMP "administratively prohibited"), so a
# blocked connection fails straight away instead of after a time-out.

NET_PREFIX=10.77.0
declare -A NETNS_IP=(
  [agent]=$NET_PREFIX.10 [engineer]=$NET_PREFIX.20 [relay1]=$NET_PREFIX.31 [relay2]=$NET_PREFIX.32
  [portal]=$NET_PREFIX.40 [proxy]=$NET_PREFIX.50
)
NETNS_PARTIES=(agent engineer relay1 relay2 portal proxy)
NETNS_TAG=${NETNS_TAG:-vn$$}
NETNS_BRIDGE_NS=$NETNS_TAG-net
PROXY_PORT=8888
RELAY_PORT=443

ns() { printf '%s-%s' "$NETNS_TAG" "$1"; }
# spawn <party> <command...>: starts a command inside that party's namespace in the background; $!
# is the command's own process id (ip netns exec becomes the command).
spawn() {
  local party=$1
  shift
  ip netns exec "$(ns "$party")" "$@" &
}
# inside <party> <command...>: runs a command inside that party's namespace.
inside() {
  local party=$1
  shift
  ip netns exec "$(ns "$party")" "$@"
}

netns_up() {
  ip netns add "$NETNS_BRIDGE_NS"
  ip -n "$NETNS_BRIDGE_NS" link add br0 type bridge
  ip -n "$NETNS_BRIDGE_NS" link set br0 up
  local party
  for party in "${NETNS_PARTIES[@]}"; do
    ip netns add "$(ns "$party")"
    ip -n "$(ns "$party")" link set lo up
    ip -n "$NETNS_BRIDGE_NS" link add "v-$party" type veth peer name eth0 netns "$(ns "$party")"
    ip -n "$NETNS_BRIDGE_NS" link set "v-$party" master br0 up
    ip -n "$(ns "$party")" addr add "${NETNS_IP[$party]}/24" dev eth0
    ip -n "$(ns "$party")" link set eth0 up
  done
}

# Every process still in one of the namespaces (all started by this run) is killed by its id, then
# the namespaces go, and the veth pairs and the bridge with them.
netns_down() {
  local party pid
  for party in "${NETNS_PARTIES[@]}"; do
    ip netns list 2>/dev/null | grep -q "^$(ns "$party")\b" || continue
    for pid in $(ip netns pids "$(ns "$party")" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for party in "${NETNS_PARTIES[@]}"; do
    ip netns list 2>/dev/null | grep -q "^$(ns "$party")\b" && ip netns del "$(ns "$party")"
  done
  ip netns list 2>/dev/null | grep -q "^$NETNS_BRIDGE_NS\b" && ip netns del "$NETNS_BRIDGE_NS"
  return 0
}

# firewall <party> <allowed...>: that party may open TCP connections only to the listed
# "address:port" pairs (and its own loopback); everything else it sends is dropped, and nothing
# reaches it but answers to its own connections. Replaces the party's rules of a previous call.
firewall() {
  local party=$1
  shift
  local allowed=() pair
  for pair in "$@"; do allowed+=("ip daddr ${pair%:*} tcp dport ${pair##*:} accept"); done
  {
    echo "table inet varnolt"
    echo "flush table inet varnolt"
    echo "table inet varnolt {"
    echo "  chain output {"
    echo "    type filter hook output priority filter; policy drop;"
    echo "    oif lo accept"
    printf '    %s\n' "${allowed[@]}"
    echo "    ct state established,related ip daddr $NET_PREFIX.0/24 accept"
    echo "    reject with icmpx type admin-prohibited"
    echo "  }"
    echo "  chain input {"
    echo "    type filter hook input priority filter; policy drop;"
    echo "    iif lo accept"
    echo "    ct state established,related accept"
    echo "  }"
    echo "}"
  } | inside "$party" nft -f -
}

# can_connect <party> <address> <port>: whether a TCP connection from that namespace is accepted
# within 2 seconds.
can_connect() {
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  inside "$1" timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$2" "$3" 2>/dev/null
}

# wait_listening <party> <address> <port> <what>: polls until something accepts there (10 s).
wait_listening() {
  local deadline=$((SECONDS + 10))
  until can_connect "$1" "$2" "$3"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "netns: $4 is not listening on $2:$3" >&2
      return 1
    fi
    sleep 0.1
  done
}

# A certificate authority of this run, and a server certificate from it for a name and an address.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=Varnolt test CA" \
    -keyout "$RUN/ca.key" -out "$RUN/ca.pem" 2>/dev/null
}
# make_cert <name> <dns name> <address>
make_cert() {
  local name=$1 dns=$2 ip=$3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$dns" \
    -keyout "$RUN/$name.key" -out "$RUN/$name.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s,IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$dns" "$ip" \
    >"$RUN/$name.ext"
  openssl x509 -req -in "$RUN/$name.csr" -CA "$RUN/ca.pem" -CAkey "$RUN/ca.key" -CAcreateserial -days 1 \
    -extfile "$RUN/$name.ext" -out "$RUN/$name.pem" 2>/dev/null
}

# relay_node <party>: a coturn node in that namespace, configured as the production sample in
# docs/relay.md is (TLS on 443 only, TCP relays only, peers limited to the node's own address,
# time-limited credentials from the run's secret, quotas, no CLI), with its own certificate, user
# database and log in the run's folder. Its log is verbose: the driver reads from it which node
# each session's connections reached.
relay_node() {
  local party=$1 ip=${NETNS_IP[$1]}
  local dns=$party.varnolt.test dir=$RUN/$party
  mkdir -p "$dir"
  make_cert "$party" "$dns" "$ip"
  cat >"$dir/turnserver.conf" <<EOF
listening-ip=$ip
relay-ip=$ip
tls-listening-port=$RELAY_PORT
no-udp
no-dtls
no-tcp
cert=$RUN/$party.pem
pkey=$RUN/$party.key
no-tlsv1
no-tlsv1_1
no-udp-relay
min-port=49152
max-port=65535
use-auth-secret
static-auth-secret=$RELAY_SECRET
realm=$dns
fingerprint
stale-nonce
userdb=$dir/turndb
denied-peer-ip=0.0.0.0-255.255.255.255
denied-peer-ip=::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff
allowed-peer-ip=$ip
no-multicast-peers
user-quota=4
total-quota=2000
max-bps=1250000
no-cli
relay-threads=1
pidfile=$dir/turnserver.pid
simple-log
verbose
log-file=$dir/turn.log
EOF
  spawn "$party" /usr/bin/turnserver -c "$dir/turnserver.conf" >"$dir/stdout.log" 2>&1
  wait_listening "$party" "$ip" "$RELAY_PORT" "coturn on $party"
}

# proxy_up: tinyproxy in the proxy namespace, on its port, for the agent's address only, CONNECT to
# port 443 only, with a configuration of this run; it runs as nobody in the foreground and logs to
# its standard output, kept as the run's tinyproxy.log.
proxy_up() {
  local dir=$RUN/proxy ip=${NETNS_IP[proxy]}
  mkdir -p "$dir"
  cat >"$dir/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port $PROXY_PORT
Listen $ip
Timeout 60
MaxClients 16
Allow ${NETNS_IP[agent]}
ConnectPort 443
LogLevel Connect
EOF
  spawn proxy tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/tinyproxy.log" 2>&1
  wait_listening proxy "$ip" "$PROXY_PORT" "tinyproxy"
}
