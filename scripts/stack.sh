# shellcheck shell=bash
# Local servers for the tests and the local stack, in a temporary directory on free loopback
# ports; never the system services. Source it, then: stack_start DIR; ...; stack_stop.
# Exports CLUB_MYSQL_ADDR, CLUB_MYSQL_USER, CLUB_MYSQL_PASSWORD, CLUB_MYSQL_DB, CLUB_REDIS_ADDR,
# CLUB_REDIS_PASSWORD and CLUB_SCHEMA_DIR. STACK_REDIS_IO_THREADS=N gives Redis N I/O threads
# (a benchmark's, so that one Redis thread is not what it measures).

stack_port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stack_free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((10000 + RANDOM % 22000))  # below the ephemeral range: no outgoing connection holds it
    if stack_port_free "$p"; then echo "$p"; return 0; fi
  done
  echo "no free port" >&2; return 1
}

stack_wait_port() {  # port seconds
  local _
  for _ in $(seq 1 $(($2 * 10))); do
    stack_port_free "$1" || return 0
    sleep 0.1
  done
  return 1
}

stack_start() {
  STACK_DIR=$1
  mkdir -p "$STACK_DIR"
  local root; root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export CLUB_SCHEMA_DIR=$root/schema
  export CLUB_MYSQL_USER=club CLUB_MYSQL_PASSWORD=club-local-pass CLUB_MYSQL_DB=club
  export CLUB_REDIS_PASSWORD=redis-local-pass

  # MariaDB
  local dbport; dbport=$(stack_free_port)
  mariadb-install-db --no-defaults --datadir="$STACK_DIR/mysql" --user="$(id -un)" \
    --auth-root-authentication-method=socket --skip-test-db >"$STACK_DIR/mariadb-install.log" 2>&1 \
    || { cat "$STACK_DIR/mariadb-install.log" >&2; return 1; }
  mariadbd --no-defaults --datadir="$STACK_DIR/mysql" --socket="$STACK_DIR/mysqld.sock" \
    --pid-file="$STACK_DIR/mysqld.pid" --port="$dbport" --bind-address=127.0.0.1 \
    --user="$(id -un)" --skip-log-bin --innodb-flush-log-at-trx-commit=0 \
    --innodb-buffer-pool-size=128M --max-connections=1000 --character-set-server=utf8mb4 \
    --log-error="$STACK_DIR/mariadbd.log" >/dev/null 2>&1 &
  echo $! >"$STACK_DIR/mariadbd.pid"
  stack_wait_port "$dbport" 60 || { echo "MariaDB did not start" >&2; cat "$STACK_DIR/mariadbd.log" >&2; return 1; }
  local _
  for _ in $(seq 1 100); do
    mariadb --no-defaults -uroot --socket="$STACK_DIR/mysqld.sock" -e 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb --no-defaults -uroot --socket="$STACK_DIR/mysqld.sock" <<SQL
CREATE USER '$CLUB_MYSQL_USER'@'%' IDENTIFIED BY '$CLUB_MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$CLUB_MYSQL_USER'@'%';
CREATE DATABASE $CLUB_MYSQL_DB CHARACTER SET utf8mb4;
SQL
  for f in "$CLUB_SCHEMA_DIR"/*.sql; do
    [ -f "$f" ] || continue
    mariadb --no-defaults -uroot --socket="$STACK_DIR/mysqld.sock" "$CLUB_MYSQL_DB" <"$f"
  done
  export CLUB_MYSQL_ADDR=127.0.0.1:$dbport CLUB_MYSQL_SOCKET=$STACK_DIR/mysqld.sock

  # Redis
  local rport; rport=$(stack_free_port)
  local io=()
  [ "${STACK_REDIS_IO_THREADS:-1}" -gt 1 ] &&
    io=(--io-threads "$STACK_REDIS_IO_THREADS" --io-threads-do-reads yes)
  redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$STACK_DIR" \
    --requirepass "$CLUB_REDIS_PASSWORD" --daemonize yes --pidfile "$STACK_DIR/redis.pid" \
    --logfile "$STACK_DIR/redis.log" "${io[@]}"
  stack_wait_port "$rport" 20 || { echo "Redis did not start" >&2; return 1; }
  export CLUB_REDIS_ADDR=127.0.0.1:$rport
}

stack_stop() {
  [ -n "${STACK_DIR:-}" ] || return 0
  local f
  for f in "$STACK_DIR"/*.pid; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
  done
  for f in "$STACK_DIR"/*.pid; do
    [ -f "$f" ] || continue
    local pid; pid=$(cat "$f")
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
