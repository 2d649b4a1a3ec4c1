# Sourced by tools/test.sh: starts a private PostgreSQL server for the database layer's tests and
# exports PAVRIX_TEST_PG (a libpq connection string) and PAVRIX_TEST_PG_WIN1252 (the same server,
# a database in Windows-1252). The server runs as the postgres user (or as
# the calling user when not root), with its data and socket in a private folder under /tmp, on a
# free port of 127.0.0.1 outside the clients' ephemeral range, and is stopped by the exit hook.
# Where the PostgreSQL cases are required (PAVRIX_TEST_PG_REQUIRED set, as tools/test.sh does) a
# server that cannot start is fatal and the cases fail without one; elsewhere they skip.
pavrix_pg_start() {
  local bindir initdb_bin
  initdb_bin=$(ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V | tail -n1)
  if [ -z "$initdb_bin" ]; then
    echo "postgres.sh: PostgreSQL server binaries not found (package postgresql)" >&2
    return 1
  fi
  bindir=$(dirname "$initdb_bin")

  local as=()
  if [ "$(id -u)" -eq 0 ]; then as=(runuser -u postgres --); fi

  local dir
  dir=$(mktemp -d /tmp/pavrix-pg.XXXXXX) || return 1
  mkdir -p "$dir/data" "$dir/sock"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$dir"; fi
  chmod 700 "$dir" "$dir/data" "$dir/sock"
  pavrix_on_exit "${as[*]} $bindir/pg_ctl -D $dir/data -m fast -w stop >/dev/null 2>&1; rm -rf $dir"

  # The port: one outside the range the kernel takes clients' own ends from
  # (ip_local_port_range), so that no client of the machine holds it by chance, and the next one
  # whenever the start finds its port taken all the same.
  local low=32768 high=60999 first=55432
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if [ "$first" -ge "$low" ] && [ "$first" -le "$high" ]; then
    if [ "$high" -le 65435 ]; then
      first=$((high + 1))
    elif [ "$low" -ge 1124 ]; then
      first=$((low - 100))
    fi
  fi

  (cd /tmp && "${as[@]}" "$bindir/initdb" -D "$dir/data" -U postgres --encoding=UTF8 \
      --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1) || {
    cat "$dir/initdb.log" >&2
    return 1
  }
  # The superuser may connect through the private socket without a password (to set up); the
  # test role must give its password, so that a wrong one is refused.
  cat >"$dir/data/pg_hba.conf" <<HBA
local all postgres trust
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
HBA

  local port="" p
  for p in $(seq "$first" $((first + 99))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || [ -e "$dir/sock/.s.PGSQL.$p" ]; then
      continue
    fi
    : >"$dir/server.log"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir/server.log"; fi
    if (cd /tmp && "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -w -t 60 -l "$dir/server.log" \
        -o "-p $p -k $dir/sock -c listen_addresses=127.0.0.1 -c fsync=off" start \
        >/dev/null 2>"$dir/pg_ctl.log"); then
      port=$p
      break
    fi
    if ! grep -q "Address already in use" "$dir/server.log"; then
      cat "$dir/pg_ctl.log" "$dir/server.log" >&2
      return 1
    fi
    echo "postgres.sh: port $p was taken when the server started; trying the next" >&2
  done
  if [ -z "$port" ]; then
    echo "postgres.sh: no free port in $first-$((first + 99))" >&2
    return 1
  fi

  local pw
  pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  # The password goes in as a psql variable, quoted by psql itself.
  (cd /tmp && "${as[@]}" psql -X -q -h "$dir/sock" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
      -v pw="$pw") >/dev/null <<'SQL' || return 1
CREATE ROLE pavrix_test LOGIN PASSWORD :'pw';
CREATE DATABASE pavrix_test OWNER pavrix_test ENCODING 'UTF8' TEMPLATE template0;
CREATE DATABASE pavrix_test_1252 OWNER pavrix_test ENCODING 'WIN1252' LC_COLLATE 'C' LC_CTYPE 'C'
  TEMPLATE template0;
SQL
  export PAVRIX_TEST_PG="host=$dir/sock port=$port dbname=pavrix_test user=pavrix_test password=$pw"
  # A database in an 8-bit encoding, where the server converts the text at the boundary.
  export PAVRIX_TEST_PG_WIN1252="host=$dir/sock port=$port dbname=pavrix_test_1252 user=pavrix_test password=$pw"
  echo "postgres.sh: PostgreSQL server for the tests on port $port (socket folder $dir/sock)"
}

if ! pavrix_pg_start; then
  if [ -n "${PAVRIX_TEST_PG_REQUIRED:-}" ]; then
    echo "postgres.sh: could not start the PostgreSQL server the tests require" >&2
    unset -f pavrix_pg_start
    return 1
  fi
  echo "postgres.sh: no PostgreSQL server; the PostgreSQL tests will skip" >&2
fi
unset -f pavrix_pg_start
