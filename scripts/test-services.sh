#!/usr/bin/env bash
# Starts throw-away services on 127.0.0.1 for the tests: PostgreSQL, MariaDB,
# a JSON REST server and an OAuth2 token issuer.
#
#   source scripts/test-services.sh
#   vx_start_test_services     # exports VX_TEST_PG, VX_TEST_MARIADB,
#                              # VX_TEST_MARIADB_PERMISSIVE,
#                              # VX_TEST_JSON_SERVER, VX_TEST_OAUTH2,
#                              # VX_TEST_PROXY
#   vx_stop_test_services      # stops them and removes their data
#
# Ports are picked free at start so several test runs can share a machine.
# Database data lives in a temporary folder owned by the servers' own users,
# since neither server runs as root. The REST servers run from
# tests/services/node_modules (scripts/install-deps.sh --tests fills it).

vx_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

vx_as_user() {  # vx_as_user USER CMD...
  local user=$1; shift
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

vx_start_postgres() {
  local bindir
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bindir" ]; then echo "test-services: PostgreSQL is not installed" >&2; return 1; fi
  local owner=postgres
  [ "$(id -u)" -eq 0 ] || owner=$(id -un)
  VX_PG_DIR=$(mktemp -d /tmp/vx-pg.XXXXXX)
  chown "$owner" "$VX_PG_DIR"
  VX_PG_PORT=$(vx_free_port)
  vx_as_user "$owner" "$bindir/initdb" -D "$VX_PG_DIR/data" -U postgres -A trust --no-sync >"$VX_PG_DIR/initdb.log" 2>&1 \
    || { cat "$VX_PG_DIR/initdb.log" >&2; return 1; }
  vx_as_user "$owner" "$bindir/pg_ctl" -D "$VX_PG_DIR/data" -l "$VX_PG_DIR/server.log" -w -t 60 \
    -o "-p $VX_PG_PORT -k $VX_PG_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null \
    || { cat "$VX_PG_DIR/server.log" >&2; return 1; }
  VX_PG_BIN=$bindir
  VX_PG_OWNER=$owner
  local psql="$bindir/psql -h 127.0.0.1 -p $VX_PG_PORT -U postgres -v ON_ERROR_STOP=1 -q"
  $psql -d postgres -c "CREATE USER vx WITH PASSWORD 'vx' SUPERUSER" >/dev/null
  $psql -d postgres -c "CREATE DATABASE vx_test OWNER vx" >/dev/null
  export VX_TEST_PG="postgresql://vx:vx@127.0.0.1:${VX_PG_PORT}/vx_test"
}

# vx_start_mariadb_server EXTRA_ARGS...: a MariaDB server of its own on a
# free port, with database vx_test and user vx; sets VX_MDB_NEW_DIR and
# VX_MDB_NEW_PORT.
vx_start_mariadb_server() {
  local owner=mysql
  [ "$(id -u)" -eq 0 ] || owner=$(id -un)
  VX_MDB_NEW_DIR=$(mktemp -d /tmp/vx-mariadb.XXXXXX)
  local dir=$VX_MDB_NEW_DIR
  # The server's own temporary files stay in its folder, where nothing that
  # tidies /tmp can take them from under a statement.
  mkdir "$dir/tmp"
  chown "$owner" "$dir" "$dir/tmp"
  VX_MDB_NEW_PORT=$(vx_free_port)
  vx_as_user "$owner" mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  vx_as_user "$owner" /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --port="$VX_MDB_NEW_PORT" \
    --bind-address=127.0.0.1 --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" --tmpdir="$dir/tmp" \
    --skip-log-bin --innodb-flush-log-at-trx-commit=0 --max-connections=300 "$@" >"$dir/server.log" 2>&1 &
  local i
  for i in $(seq 1 120); do
    if mariadb --no-defaults -uroot --socket="$dir/mysqld.sock" -e "SELECT 1" >/dev/null 2>&1; then break; fi
    sleep 0.5
  done
  mariadb --no-defaults -uroot --socket="$dir/mysqld.sock" -e "
    CREATE DATABASE vx_test CHARACTER SET utf8mb4;
    CREATE USER 'vx'@'127.0.0.1' IDENTIFIED BY 'vx';
    CREATE USER 'vx'@'localhost' IDENTIFIED BY 'vx';
    GRANT ALL PRIVILEGES ON *.* TO 'vx'@'127.0.0.1';
    GRANT ALL PRIVILEGES ON *.* TO 'vx'@'localhost';
    FLUSH PRIVILEGES;" || { cat "$dir/server.log" >&2; return 1; }
}

vx_stop_mariadb_server() {  # vx_stop_mariadb_server DIR
  local dir=$1
  [ -n "$dir" ] || return 0
  if [ -f "$dir/mysqld.pid" ]; then kill "$(cat "$dir/mysqld.pid")" 2>/dev/null || true; fi
  for _ in $(seq 1 40); do [ -f "$dir/mysqld.pid" ] || break; sleep 0.25; done
  rm -rf "$dir"
}

# Two servers: one in the server's own default (strict) mode, and one with
# an empty sql_mode, as many installed servers run, which takes a value it
# cannot hold by changing it and saying so only in a warning.
vx_start_mariadb() {
  if ! command -v mariadbd >/dev/null && [ ! -x /usr/sbin/mariadbd ]; then
    echo "test-services: MariaDB is not installed" >&2; return 1
  fi
  vx_start_mariadb_server || return 1
  VX_MDB_DIR=$VX_MDB_NEW_DIR
  export VX_TEST_MARIADB="mysql://vx:vx@127.0.0.1:${VX_MDB_NEW_PORT}/vx_test"
  vx_start_mariadb_server --sql-mode= || return 1
  VX_MDB_LOOSE_DIR=$VX_MDB_NEW_DIR
  export VX_TEST_MARIADB_PERMISSIVE="mysql://vx:vx@127.0.0.1:${VX_MDB_NEW_PORT}/vx_test"
}

VX_SERVICES_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/services"

# vx_start_node_service NAME URL_TO_POLL PROGRAM ARGS...: starts a node
# program in the background from the folder in VX_NODE_DIR, logging there,
# and waits until URL_TO_POLL answers. Sets VX_NODE_PID.
vx_start_node_service() {
  local name=$1 poll=$2; shift 2
  if [ ! -d "$VX_SERVICES_DIR/node_modules" ]; then
    echo "test-services: $VX_SERVICES_DIR/node_modules is missing: run scripts/install-deps.sh --tests" >&2; return 1
  fi
  (cd "$VX_NODE_DIR" && exec node "$@" </dev/null >"$VX_NODE_DIR/$name.log" 2>&1) &
  VX_NODE_PID=$!
  local i
  for i in $(seq 1 150); do
    if curl -s -f -o /dev/null --max-time 2 "$poll"; then return 0; fi
    if ! kill -0 "$VX_NODE_PID" 2>/dev/null; then break; fi
    sleep 0.2
  done
  echo "test-services: $name did not answer at $poll" >&2
  cat "$VX_NODE_DIR/$name.log" >&2
  return 1
}

# The seed is copied: the server writes every change back into its file.
# Its collections other than "notes" are read-only for the tests; a test
# that writes puts its own tag on each record, since tests run in parallel.
vx_start_json_server() {
  VX_JSON_DIR=$(mktemp -d /tmp/vx-json-server.XXXXXX)
  cp "$VX_SERVICES_DIR/seed.json" "$VX_JSON_DIR/db.json"
  local port
  port=$(vx_free_port)
  VX_NODE_DIR=$VX_JSON_DIR vx_start_node_service json-server "http://127.0.0.1:$port/db" \
    "$VX_SERVICES_DIR/node_modules/json-server/lib/cli/bin.js" --host 127.0.0.1 --port "$port" --quiet db.json \
    || { VX_JSON_PID=${VX_NODE_PID:-}; return 1; }
  VX_JSON_PID=$VX_NODE_PID
  export VX_TEST_JSON_SERVER="http://127.0.0.1:$port"
}

vx_start_oauth2() {
  VX_OAUTH2_DIR=$(mktemp -d /tmp/vx-oauth2.XXXXXX)
  local port
  port=$(vx_free_port)
  VX_NODE_DIR=$VX_OAUTH2_DIR vx_start_node_service oauth2 "http://127.0.0.1:$port/jwks" \
    "$VX_SERVICES_DIR/oauth2.js" "$port" \
    || { VX_OAUTH2_PID=${VX_NODE_PID:-}; return 1; }
  VX_OAUTH2_PID=$VX_NODE_PID
  export VX_TEST_OAUTH2="http://127.0.0.1:$port"
}

# An HTTP proxy that wants a user name and password (BasicAuth), both made
# afresh for each start. VX_TEST_PROXY is "http://USER:PASSWORD@127.0.0.1:PORT".
vx_start_tinyproxy() {
  local bin port password i
  bin=$(command -v tinyproxy || true)
  if [ -z "$bin" ]; then
    echo "test-services: tinyproxy is missing: run scripts/install-deps.sh --tests" >&2; return 1
  fi
  VX_PROXY_DIR=$(mktemp -d /tmp/vx-tinyproxy.XXXXXX)
  chmod 777 "$VX_PROXY_DIR"
  port=$(vx_free_port)
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  {
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Timeout 60"
    echo "MaxClients 100"
    echo "Allow 127.0.0.1"
    echo "BasicAuth vxproxy $password"
    echo "LogFile \"$VX_PROXY_DIR/tinyproxy.log\""
    echo "LogLevel Info"
    if [ "$(id -u)" -eq 0 ]; then echo "User nobody"; echo "Group nogroup"; fi
  } >"$VX_PROXY_DIR/tinyproxy.conf"
  "$bin" -d -c "$VX_PROXY_DIR/tinyproxy.conf" </dev/null >"$VX_PROXY_DIR/stdout.log" 2>&1 &
  VX_PROXY_PID=$!
  for i in $(seq 1 100); do
    # Any answer from the proxy itself (its 407 included) means it is up.
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
      export VX_TEST_PROXY="http://vxproxy:$password@127.0.0.1:$port"
      return 0
    fi
    if ! kill -0 "$VX_PROXY_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "test-services: tinyproxy did not answer on port $port" >&2
  cat "$VX_PROXY_DIR/stdout.log" "$VX_PROXY_DIR/tinyproxy.log" >&2 2>/dev/null
  return 1
}

vx_stop_pid() {  # vx_stop_pid PID: asks it to stop, then insists
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

vx_stop_test_services() {
  vx_stop_pid "${VX_JSON_PID:-}"; VX_JSON_PID=
  vx_stop_pid "${VX_OAUTH2_PID:-}"; VX_OAUTH2_PID=
  vx_stop_pid "${VX_PROXY_PID:-}"; VX_PROXY_PID=
  if [ -n "${VX_PROXY_DIR:-}" ]; then rm -rf "$VX_PROXY_DIR"; VX_PROXY_DIR=; fi
  if [ -n "${VX_JSON_DIR:-}" ]; then rm -rf "$VX_JSON_DIR"; VX_JSON_DIR=; fi
  if [ -n "${VX_OAUTH2_DIR:-}" ]; then rm -rf "$VX_OAUTH2_DIR"; VX_OAUTH2_DIR=; fi
  if [ -n "${VX_PG_DIR:-}" ]; then
    vx_as_user "$VX_PG_OWNER" "$VX_PG_BIN/pg_ctl" -D "$VX_PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$VX_PG_DIR"; VX_PG_DIR=
  fi
  vx_stop_mariadb_server "${VX_MDB_DIR:-}"; VX_MDB_DIR=
  vx_stop_mariadb_server "${VX_MDB_LOOSE_DIR:-}"; VX_MDB_LOOSE_DIR=
  unset VX_TEST_PG VX_TEST_MARIADB VX_TEST_MARIADB_PERMISSIVE VX_TEST_JSON_SERVER VX_TEST_OAUTH2 VX_TEST_PROXY
}

vx_start_test_services() {
  vx_start_postgres && vx_start_mariadb && vx_start_json_server && vx_start_oauth2 && vx_start_tinyproxy
}

# Run directly: start, print the addresses, and keep them up until Ctrl+C or
# a kill. The wait is on a background sleep so a signal is handled at once
# and the exit trap stops the servers.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  VX_SLEEP_PID=
  trap 'vx_stop_pid "$VX_SLEEP_PID"; vx_stop_test_services' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  vx_start_test_services
  echo "VX_TEST_PG=$VX_TEST_PG"
  echo "VX_TEST_MARIADB=$VX_TEST_MARIADB"
  echo "VX_TEST_MARIADB_PERMISSIVE=$VX_TEST_MARIADB_PERMISSIVE"
  echo "VX_TEST_JSON_SERVER=$VX_TEST_JSON_SERVER"
  echo "VX_TEST_OAUTH2=$VX_TEST_OAUTH2"
  echo "VX_TEST_PROXY=http://${VX_TEST_PROXY##*@} (user vxproxy)"
  echo "Servers are up; press Ctrl+C to stop them."
  while true; do
    sleep 3600 &
    VX_SLEEP_PID=$!
    wait "$VX_SLEEP_PID" || true
  done
fi
