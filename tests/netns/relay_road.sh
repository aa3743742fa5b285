#!/usr/bin/env bash
# The relayed road on a private network of network namespaces (tests/netns/topology.sh): the real
# agent, development portal and engineer's console, two coturn nodes, a firewall around the agent
# and the engineer that lets them out only to the relays' TLS port and the portal's, and a CONNECT
# proxy. Shows, in order:
#   1. the firewall holds: the agent and the engineer cannot reach each other, the relays can be
#      reached, and each node relays TCP allocations over TLS (turnutils_uclient);
#   2. two support sessions in turn, each a frame arriving at the engineer's console, placed on
#      relay1 and then on relay2;
#   3. with only the proxy allowed out of the agent's namespace, a third session still works.
# Everything it starts runs inside its namespaces and is ended with them, on success or failure.
#   tests/netns/relay_road.sh [BUILD_DIR]     (as root; exit 77: skipped)
# VARNOLT_NETNS_KEEP=1 keeps the run's folder (configurations and logs) after a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)

skip() {
  echo "netns: skipped: $*"
  exit 77
}
fail() {
  echo "netns: FAILED: $*" >&2
  exit 1
}
step() { echo "netns: $*"; }

[ "$(id -u)" -eq 0 ] || skip "network namespaces and nftables need root"
if ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then skip "no 'ip netns' on this machine"; fi
for tool in nft turnserver turnutils_uclient tinyproxy Xvfb openssl node curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done
for exe in zorv-varnolt varnolt-devportal varnolt-engineer; do
  [ -x "$bin/$exe" ] || fail "$bin/$exe is not built"
done

# shellcheck source=tests/netns/topology.sh
source "$here/topology.sh"

RUN=$(mktemp -d /tmp/varnolt-netns-XXXXXX)
finish() {
  local code=$?
  trap - EXIT INT TERM
  if [ "$code" -ne 0 ] && [ "$code" -ne 77 ]; then
    local log
    for log in "$RUN"/agent/agent*.log "$RUN"/engineer/session*.log "$RUN"/portal/portal.log \
      "$RUN"/relay1/turn.log "$RUN"/relay2/turn.log "$RUN"/proxy/tinyproxy.log; do
      [ -s "$log" ] || continue
      echo "--- ${log#"$RUN"/} (last lines)" >&2
      case $log in
        */turn.log) grep -v "auth thread" "$log" | tail -n 8 >&2 ;;
        *) tail -n 25 "$log" >&2 ;;
      esac
    done
  fi
  # Killed jobs are reported by the shell as they are reaped: not news here.
  {
    netns_down
    wait
  } 2>/dev/null
  if [ "$code" -ne 0 ] && [ "$code" -ne 77 ] && [ "${VARNOLT_NETNS_KEEP:-}" = 1 ]; then
    echo "netns: the run's folder is kept: $RUN" >&2
  else
    rm -rf "$RUN"
  fi
  exit "$code"
}
trap finish EXIT
trap 'exit 130' INT TERM

# A container may allow `ip netns list` and still refuse to make one.
ip netns add "$NETNS_TAG-probe" 2>/dev/null || skip "this machine does not let us create network namespaces"
ip netns del "$NETNS_TAG-probe"

# wait_for <what> <seconds> <command...>: polls the command until it succeeds, or fails the test.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

relay1=${NETNS_IP[relay1]} relay2=${NETNS_IP[relay2]} portal_ip=${NETNS_IP[portal]}
proxy_ip=${NETNS_IP[proxy]} agent_ip=${NETNS_IP[agent]} engineer_ip=${NETNS_IP[engineer]}

step "the private network $NET_PREFIX.0/24 in namespaces $NETNS_TAG-*"
netns_up
make_ca
RELAY_SECRET=$(openssl rand -hex 32)
printf '%s\n' "$RELAY_SECRET" >"$RUN/relay.secret"
chmod 0600 "$RUN/relay.secret"
relay_node relay1
relay_node relay2
proxy_up

# --- 1. The firewall ----------------------------------------------------------------------------

# A listener on port 443 of each end, first reached from the other end with no firewall yet, so
# that a refused connection below is the firewall's doing, not a missing listener, nor a port the
# rules let out.
for party in agent engineer; do
  spawn "$party" node -e "require('net').createServer((s) => s.end()).listen(443, '${NETNS_IP[$party]}')"
done
wait_listening agent "$engineer_ip" 443 "the engineer's test listener"
wait_listening engineer "$agent_ip" 443 "the agent's test listener"

firewall agent "$relay1:$RELAY_PORT" "$relay2:$RELAY_PORT" "$portal_ip:443"
firewall engineer "$relay1:$RELAY_PORT" "$relay2:$RELAY_PORT" "$portal_ip:443"
can_connect agent "$engineer_ip" 443 && fail "the agent reached the engineer directly"
can_connect engineer "$agent_ip" 443 && fail "the engineer reached the agent directly"
can_connect proxy "$agent_ip" 443 && fail "a connection from outside reached the agent"
can_connect agent "$proxy_ip" "$PROXY_PORT" &&
  fail "the agent reached the proxy while only the relays and the portal are let out"
for party in agent engineer; do
  for node in "$relay1" "$relay2"; do
    can_connect "$party" "$node" "$RELAY_PORT" || fail "the $party cannot reach the relay $node:$RELAY_PORT"
  done
done
for pid in $(ip netns pids "$(ns agent)") $(ip netns pids "$(ns engineer)"); do
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
step "firewall: agent and engineer cannot reach each other; both reach relay1 and relay2 on $RELAY_PORT"

# Each node relays over TLS with TCP allocations for a credential from the shared secret, from
# inside the firewalls: client-to-client through the node's relayed addresses, every message back.
# uclient_relays <party> <node>
uclient_relays() {
  local out
  out=$(inside "$1" timeout 30 turnutils_uclient -T -S -W "$RELAY_SECRET" -m 2 -n 10 -p "$RELAY_PORT" "$2" 2>&1) ||
    fail "turnutils_uclient from the $1 to $2 failed: $(tail -n 5 <<<"$out")"
  grep -q 'start_mclient: tot_send_msgs=20, tot_recv_msgs=20$' <<<"$out" ||
    fail "relay $2 did not relay every message for the $1: $(grep tot_ <<<"$out" | tail -n 3)"
}
uclient_relays engineer "$relay1"
uclient_relays agent "$relay2"
# A UDP allocation is refused (442): the nodes relay TCP only.
udp=$(inside agent timeout 15 turnutils_uclient -t -S -W "$RELAY_SECRET" -m 1 -n 1 -e "$relay1" -p "$RELAY_PORT" \
  "$relay1" 2>&1 || true)
grep -q "error 442" <<<"$udp" || fail "relay1 did not refuse a UDP allocation: $(tail -n 3 <<<"$udp")"
# A credential reaches nothing but the node itself: a permission towards the node's own address is
# granted, towards any other address (the two ends, the other node, the portal, the node's own
# loopback) refused with 403 (tests/netns/turn_probe.mjs, a minimal TURN client). A credential from
# another secret gets no allocation.
printf '%s\n' "not-the-secret" >"$RUN/other.secret"
# probe <node> <secret file> <peer...>: the probe from the engineer's namespace, its lines and errors.
probe() {
  local node=$1 secret=$2
  shift 2
  inside engineer node "$here/turn_probe.mjs" "${NETNS_IP[$node]}:$RELAY_PORT" "$node.varnolt.test" "$RUN/ca.pem" \
    "$secret" "$@" 2>&1
}
for node in relay1 relay2; do
  others=()
  for party in agent engineer relay1 relay2 portal; do [ "$party" = "$node" ] || others+=("${NETNS_IP[$party]}"); done
  want=$(printf 'allocated\npermission %s: ok\n' "${NETNS_IP[$node]}"
    printf 'permission %s: error 403 Forbidden IP\n' "${others[@]}" 127.0.0.1)
  got=$(probe "$node" "$RUN/relay.secret" "${NETNS_IP[$node]}" "${others[@]}" 127.0.0.1) ||
    fail "the TURN probe of $node: $got"
  [ "$got" = "$want" ] || fail "$node's permissions are not limited to its own address: $got"
  got=$(probe "$node" "$RUN/other.secret" "${NETNS_IP[$node]}") &&
    fail "$node allocated for a credential of another secret"
  [ "$got" = "turn_probe: the allocation was refused: 401 Unauthorized" ] ||
    fail "$node refused a credential of another secret otherwise: $got"
done
step "coturn: relay1 and relay2 each relay 20 of 20 messages over TLS with TCP allocations, refuse UDP ones," \
  "permit peers at their own address only, and refuse a credential of another secret"

# --- 2. The road --------------------------------------------------------------------------------

# The development portal on its namespace's loopback, both relays configured, and its HTTPS port
# forwarded to the private network; each end reaches it at 127.0.0.1 through a forwarder of its own
# namespace, so the name in its certificate holds and the firewall sees only the portal's address.
mkdir -p "$RUN/portal" "$RUN/agent" "$RUN/engineer"
portal_key=$("$bin/varnolt-devportal" keygen --key-file "$RUN/portal/portal.key")
(cd "$RUN/portal" && exec ip netns exec "$(ns portal)" "$bin/varnolt-devportal" serve --tls \
  --cert-out "$RUN/portal/portal.pem" --key-file "$RUN/portal/portal.key" --port-file "$RUN/portal/url" \
  --engineer-secret-file "$RUN/portal/engineer.secret" \
  --relay "$relay1:$RELAY_PORT,tls-name=relay1.varnolt.test,secret-file=$RUN/relay.secret" \
  --relay "$relay2:$RELAY_PORT,tls-name=relay2.varnolt.test,secret-file=$RUN/relay.secret" \
  >"$RUN/portal/portal.log" 2>&1) &
wait_for "the portal's address" 15 test -s "$RUN/portal/url"
portal_url=$(cat "$RUN/portal/url")
portal_port=${portal_url##*:}
spawn portal node "$here/forward.mjs" "$portal_ip:443" "127.0.0.1:$portal_port" 2>>"$RUN/portal/forward.log"
wait_listening proxy "$portal_ip" 443 "the portal's forwarder"
spawn engineer node "$here/forward.mjs" "127.0.0.1:$portal_port" "$portal_ip:443" 2>>"$RUN/engineer/forward.log"
wait_listening engineer 127.0.0.1 "$portal_port" "the engineer's way to the portal"
# The portal's certificate and the relays' authority, trusted by both ends for this run only.
cat "$RUN/portal/portal.pem" "$RUN/ca.pem" >"$RUN/trust.pem"

"$bin/varnolt-engineer" keygen-engineer --key-file "$RUN/engineer/engineer.key" >/dev/null

# The agent's screen: an Xvfb of its own in the agent's namespace (no TCP).
spawn agent Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$RUN/agent/display" \
  </dev/null >/dev/null 2>&1
wait_for "the agent's Xvfb" 15 grep -q . "$RUN/agent/display"
display=":$(head -n 1 "$RUN/agent/display")"

# The agent's "browser" writes down the address it is given (the window's forwarding page).
cat >"$RUN/agent/browser" <<'EOF'
#!/bin/sh
printf '%s' "$1" >"$(dirname "$0")/window.arg.part" && mv "$(dirname "$0")/window.arg.part" "$(dirname "$0")/window.arg"
EOF
chmod 0755 "$RUN/agent/browser"

agent_pid="" poll_pid="" window_base="" window_token="" agent_log=""
# start_agent <name> [VAR=value...]: the agent in its namespace, run in place with its state in the
# run's folder and its local network confined to loopback (a sanitizer's options pass through); its
# window's address is read back, the terms are accepted and a poll stands in for the open page (the
# window counts as open while its state is asked for).
start_agent() {
  local name=$1
  shift
  agent_log=$RUN/agent/$name.log
  rm -f "$RUN/agent/window.arg"
  mkdir -p "$RUN/agent/home" "$RUN/agent/cwd"
  (cd "$RUN/agent/cwd" && exec ip netns exec "$(ns agent)" env -i PATH=/usr/bin:/bin HOME="$RUN/agent/home" \
    PROGRAMDATA="$RUN/agent/state" BROWSER="$RUN/agent/browser" DISPLAY="$display" ZORV_AUTO_UPDATE=0 \
    ZORV_PORTAL_URL="$portal_url" ZORV_PORTAL_PUBLIC_KEY="$portal_key" CURL_CA_BUNDLE="$RUN/trust.pem" \
    ZORV_LAN_TEST_PORTS=0,0 ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    "$@" "$root/scripts/lan-loopback" "$bin/zorv-varnolt" -run \
    >"$agent_log" 2>&1) &
  agent_pid=$!
  wait_for "the agent's window" 20 test -s "$RUN/agent/window.arg"
  local page forwarding_page
  forwarding_page=$(sed 's|^file://||' "$RUN/agent/window.arg")
  page=$(sed -n 's|^<script>location\.replace("\(.*\)");</script>$|\1|p' "$forwarding_page")
  [[ "$page" =~ ^(http://127\.0\.0\.1:[0-9]+)/\?t=([A-Za-z0-9_-]{32})$ ]] || fail "unexpected window address $page"
  window_base=${BASH_REMATCH[1]} window_token=${BASH_REMATCH[2]}
  api POST /api/terms '{"accepted":true}' >/dev/null
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  spawn agent bash -c 'while curl -s -o /dev/null -H "X-Varnolt-Token: $1" "$0/api/state"; do sleep 1; done' \
    "$window_base" "$window_token"
  poll_pid=$!
}
# stop_agent: the agent asked to stop as the system asks it (SIGTERM); it must end cleanly.
stop_agent() {
  kill "$poll_pid" 2>/dev/null || true
  # The subshell became ip netns exec, then env, the launcher and the agent: its id is the agent's.
  kill "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  [ "$code" -eq 0 ] || fail "the agent ended with $code when asked to stop"
}

# api <method> <path> [body]: the window's API as its page calls it, from inside the agent's namespace.
api() {
  inside agent curl -sS --max-time 10 -X "$1" -H "X-Varnolt-Token: $window_token" \
    -H "Content-Type: application/json" ${3:+--data "$3"} "$window_base$2"
}

sessions=0
# session <expected relay name> <the agent's address as the relay sees it>: the engineer opens a
# support session at the portal and prints a code; the customer types it in the window and allows
# the engineer's request; a frame of the agent's screen reaches the engineer's console through the
# relay the portal placed it on, and only that node saw the agent.
session() {
  local want=$1 from=$2
  sessions=$((sessions + 1))
  local out=$RUN/engineer/session$sessions.log
  local before1 before2
  before1=$(grep -c "remote $from:" "$RUN/relay1/turn.log" || true)
  before2=$(grep -c "remote $from:" "$RUN/relay2/turn.log" || true)
  spawn engineer "$bin/varnolt-engineer" support --portal "$portal_url" --ca-file "$RUN/trust.pem" \
    --portal-public-key "$portal_key" --secret-file "$RUN/portal/engineer.secret" \
    --key-file "$RUN/engineer/engineer.key" --subject ana@portal --role md --case C-100$sessions --company "Acme Ltd" \
    --capability view --watch-seconds 3 >"$out" 2>&1
  local engineer_pid=$!
  wait_for "the engineer's support code" 20 grep -q "^engineer: support code " "$out"
  local code
  code=$(sed -n 's/^engineer: support code \([0-9]\{3\}\) \([0-9]\{3\}\) \([0-9]\{3\}\) .*/\1\2\3/p' "$out")
  [ -n "$code" ] || fail "no code in: $(cat "$out")"
  local joined typed_at
  typed_at=$(date +%s%N)
  joined=$(api POST /api/join "{\"code\":\"$code\",\"caseNumber\":\"C-100$sessions\"}")
  grep -q '"ok":true' <<<"$joined" || fail "the join was not accepted: $joined"
  request_id() { api GET /api/state | sed -n 's/.*"request":{[^}]*"id":"\([^"]*\)".*/\1/p'; }
  wait_for "the engineer's request in the window" 20 test -n "$(request_id)"
  local answered
  answered=$(api POST /api/consent "{\"id\":\"$(request_id)\",\"answer\":\"allow\"}")
  [ "$answered" = '{"ok":true}' ] || fail "the customer's answer was refused: $answered"
  # Polled every 10 ms, so the time from the code typed to the first frame is the road's (the
  # request's poll above adds up to 100 ms of the test's own).
  local frame_deadline=$((SECONDS + 30))
  until grep -q "^live: frame of [0-9]* bytes" "$out"; do
    [ "$SECONDS" -lt "$frame_deadline" ] || fail "timed out after 30s waiting for a frame at the engineer's console"
    sleep 0.01
  done
  echo "netns: code typed -> first frame at the engineer's console through $want: $((($(date +%s%N) - typed_at) / 1000000)) ms"
  local code_left=0
  wait "$engineer_pid" || code_left=$?
  [ "$code_left" -eq 0 ] || fail "the engineer's console ended with $code_left: $(tail -n 5 "$out")"
  grep -q "main: connected to ana@portal through $want; opening the live channel" "$agent_log" ||
    fail "the agent did not say it went through $want"
  # The node named carries the session: its own log (coturn's verbose lines) has new connections
  # from the agent's side, the other node's has none.
  local after1 after2
  after1=$(grep -c "remote $from:" "$RUN/relay1/turn.log" || true)
  after2=$(grep -c "remote $from:" "$RUN/relay2/turn.log" || true)
  case $want in
    relay1.*) [ "$after1" -gt "$before1" ] && [ "$after2" -eq "$before2" ] ;;
    relay2.*) [ "$after2" -gt "$before2" ] && [ "$after1" -eq "$before1" ] ;;
  esac ||
    fail "coturn's logs do not show the agent on $want only (relay1 $before1 -> $after1, relay2 $before2 -> $after2)"
}

spawn agent node "$here/forward.mjs" "127.0.0.1:$portal_port" "$portal_ip:443" 2>>"$RUN/agent/forward.log"
agent_forward=$!
wait_listening agent 127.0.0.1 "$portal_port" "the agent's way to the portal"
start_agent agent-direct
session relay1.varnolt.test "$agent_ip"
step "session 1: a frame reached the engineer through relay1"
session relay2.varnolt.test "$agent_ip"
step "session 2: a frame reached the engineer through relay2"
stop_agent
kill "$agent_forward"

# --- 3. Only a CONNECT proxy out of the agent's namespace ---------------------------------------

firewall agent "$proxy_ip:$PROXY_PORT"
can_connect agent "$relay1" "$RELAY_PORT" && fail "the agent reached relay1 directly while only the proxy is let out"
can_connect agent "$proxy_ip" "$PROXY_PORT" || fail "the agent cannot reach the proxy"
# connect_status <target>: the proxy's status line for a CONNECT from the agent's namespace.
connect_status() {
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  inside agent timeout 5 bash -c 'exec 3<>"/dev/tcp/$0/$1" &&
    printf "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" "$2" "$2" >&3 && head -n 1 <&3 | tr -d "\r"' \
    "$proxy_ip" "$PROXY_PORT" "$1"
}
[[ "$(connect_status "$relay1:$RELAY_PORT")" =~ ^HTTP/1\.[01]\ 200 ]] || fail "the proxy does not CONNECT to relay1"
[[ "$(connect_status "$relay1:3478")" =~ ^HTTP/1\.[01]\ 403 ]] || fail "the proxy CONNECTs to a port other than 443"
step "proxy: the agent reaches only the proxy, which CONNECTs to port 443 only"

spawn agent node "$here/forward.mjs" "127.0.0.1:$portal_port" "$portal_ip:443" --via "$proxy_ip:$PROXY_PORT" \
  2>>"$RUN/agent/forward.log"
wait_listening agent 127.0.0.1 "$portal_port" "the agent's way to the portal through the proxy"
start_agent agent-proxy https_proxy="http://$proxy_ip:$PROXY_PORT" no_proxy=127.0.0.1
session relay1.varnolt.test "$proxy_ip"
grep -q "main: reaching the relay through the proxy $proxy_ip:$PROXY_PORT" "$agent_log" ||
  fail "the agent did not go through the proxy"
grep -q "CONNECT.*$relay1:$RELAY_PORT" "$RUN/proxy/tinyproxy.log" || fail "the proxy's log has no CONNECT to relay1"
step "session 3: through the proxy alone, a frame reached the engineer through relay1"
stop_agent
echo "netns: relayed road: 3 sessions on relay1, relay2 and through the proxy passed"
