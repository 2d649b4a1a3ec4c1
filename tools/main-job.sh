#!/usr/bin/env bash
# The main job: the monitoring service PavrixMt run with "/EXEC" on a work folder laid out in the
# repository (work/, not tracked): the monitor's ini, the ini of one watched server instance, the
# stand-in of the product's client control, and the platform's machine-wide state
# (PAVRIX_PLATFORM_DIR) under work/, its services under the file-backed manager on any machine. It
# shows the monitor's log as it grows; Ctrl-C ends the monitor cleanly (its window handle key
# becomes 65535 and "*** FINAL MONITOR ***" is logged).
#
# Usage: tools/main-job.sh <release build folder>
# Environment: PAVRIX_MONITOR_PORT (default 50001) is written into a new PavrixMt.INI;
# PAVRIX_MAIN_JOB_SECONDS, when set, ends the run by itself after that many seconds.
set -euo pipefail
build=${1:?usage: main-job.sh <release build folder>}
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/work"
exe="$build/monitor/PavrixMt"
control="$build/monitor/standin_control/ParvenkomApiXControl.OCX"
for f in "$exe" "$control"; do
  [ -f "$f" ] || { echo "main-job: $f is not built" >&2; exit 1; }
done

# ---- The work folder ----
mkdir -p "$work/servidor" "$work/logs"
mkdir -p -m 700 "$work/platform"
# The program's folder holds its ini, its instance folder and the control it loads.
install -m 755 "$exe" "$work/PavrixMt"
install -m 755 "$control" "$work/ParvenkomApiXControl.OCX"
export PAVRIX_PLATFORM_DIR="$work/platform"
# The file-backed service manager on any machine, systemd's included: the job writes no unit.
export PAVRIX_SERVICE_MANAGER=file
export PAVRIX_EVENTLOG_FILE="$work/eventlog.txt"

crlf() { sed 's/$/\r/'; }
# Existing ini files are kept, so edits survive the next run.
if [ ! -f "$work/PavrixMt.INI" ]; then
  crlf > "$work/PavrixMt.INI" <<INI
[TCPMonitor]
PortaTcp=${PAVRIX_MONITOR_PORT:-50001}
ClientesPermitidos=127.0.0.1;::1
[APLICACAO]
NomeExec=$work/servidor/PavrixSr
NomeCfg=$work/servidor/PavrixSr.INI
[LogsMonitor]
ArqErros=$work/logs/ErrosMon.log
[ParvenkomCliente]
IntervaloExecRotinaServidor=1
IntervaloRetentativasRotinaServidor=1
INI
fi
if [ ! -f "$work/servidor/PavrixSr.INI" ]; then
  crlf > "$work/servidor/PavrixSr.INI" <<INI
[Servico]
ServiceName=Parvenkom
[TCP]
PortaTcp=50000
[Expurgo]
Ativo=NAO
INI
fi

# The watched server: the stand-in of the product's server, registered as its service "Parvenkom"
# (the monitor starts it when it finds it stopped, then tests it end to end every minute), and the
# stand-in mail program the alert runs.
svc="$build/platform/service/pavrix-svc"
standins="$build/monitor/standin_control"
if [ -x "$svc" ] && [ -x "$standins/monitor_standin_server" ]; then
  install -m 755 "$standins/monitor_standin_server" "$work/servidor/PavrixSr"
  install -m 755 "$standins/Quirell" "$work/Quirell"
  if ! "$svc" status Parvenkom >/dev/null 2>&1; then
    "$svc" install Parvenkom --display "Parvenkom Servidor" --start demand -- \
      "$work/servidor/PavrixSr" --port-file "$work/servidor/standin_server.port" \
      --log "$work/servidor/standin_server.log" >/dev/null
  fi
  export PAVRIX_STANDIN_SERVER_PORT_FILE="$work/servidor/standin_server.port"
fi

ini_value() {  # file section key
  awk -v s="[$2]" -v k="$3" 'BEGIN{IGNORECASE=1} {sub(/\r$/,"")} /^\[/{in_s=(tolower($0)==tolower(s))}
    in_s && index(tolower($0), tolower(k)"=")==1 {print substr($0, length(k)+2); exit}' "$1"
}

port=$(ini_value "$work/PavrixMt.INI" TCPMonitor PortaTcp)
log="$work/logs/$(date +%Y/%m/%d)/ErrosMon.log"
mkdir -p "$(dirname "$log")"
touch "$log"

echo "Work folder:      $work"
echo "Monitor ini:      $work/PavrixMt.INI (port ${port:-50001})"
echo "Watched server:   $work/servidor/PavrixSr.INI"
echo "Platform state:   $PAVRIX_PLATFORM_DIR"
echo "Log:              $log"
echo "Ctrl-C ends the monitor."
echo

# ---- The run ----
"$work/PavrixMt" /EXEC &
monitor=$!
tail -n 0 -F "$log" 2>/dev/null &
tailer=$!

finish() {
  trap - INT TERM
  if kill -0 "$monitor" 2>/dev/null; then kill -INT "$monitor" 2>/dev/null || true; fi
  rc=0
  wait "$monitor" || rc=$?
  sleep 0.3
  if [ -x "$svc" ]; then "$svc" stop Parvenkom >/dev/null 2>&1 || true; fi
  kill "$tailer" 2>/dev/null || true
  wait "$tailer" 2>/dev/null || true
  echo
  echo "PavrixMt ended (exit code $rc); [JanelaMonitor] Handle=$(ini_value "$work/PavrixMt.INI" JanelaMonitor Handle)"
  if [ -s "$PAVRIX_EVENTLOG_FILE" ]; then
    echo "Event log ($PAVRIX_EVENTLOG_FILE):"
    tail -n 5 "$PAVRIX_EVENTLOG_FILE"
  fi
  exit "$rc"
}
trap finish INT TERM

# The control is registered by the monitor at its start; show that it is.
for _ in $(seq 50); do
  if grep -qi "26832664-F5C5-11D6-9FA2-0040332DD3CE" "$PAVRIX_PLATFORM_DIR"/registry/* 2>/dev/null; then
    echo "(stand-in control registered in $PAVRIX_PLATFORM_DIR/registry)"
    break
  fi
  kill -0 "$monitor" 2>/dev/null || break
  sleep 0.1
done

if [ -n "${PAVRIX_MAIN_JOB_SECONDS:-}" ]; then
  (sleep "$PAVRIX_MAIN_JOB_SECONDS"; kill -TERM $$ 2>/dev/null) &
fi
# wait returns early when a trapped signal arrives; finish then takes over.
while kill -0 "$monitor" 2>/dev/null; do
  wait "$monitor" || true
done
finish
