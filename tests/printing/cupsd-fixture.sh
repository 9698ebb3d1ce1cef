#!/usr/bin/env bash
# A private CUPS scheduler for the printing tests: cupsd -f with its own directories under DIR,
# listening only on DIR/cups.sock (no TCP port), never the machine's cupsd or /etc/cups.
#
#   cupsd-fixture.sh start DIR             start it and add the queues below
#   cupsd-fixture.sh stop DIR              stop it (by its PID) and remove DIR
#   cupsd-fixture.sh queue DIR NAME [ICC]  add a queue with its own output file DIR/out/NAME.pdf
#
# Queues: kexfile (the default; file://DIR/out/kexfile.pdf through the PPD "KEX test PDF
# printer", which passes a PDF byte for byte), kexmono (the same PPD without colour), kexraw (a
# raw queue) and kexcupspdf (cups-pdf; listed only: it writes into the user's ~/PDF). Clients
# reach it with CUPS_SERVER=DIR/cups.sock. A missing cupsd is a failure, never a skip.
set -euo pipefail

die() {
  echo "cupsd-fixture: $*" >&2
  exit 1
}

[ $# -ge 2 ] || die "usage: $0 start|stop|queue DIR [NAME [ICC]]"
cmd=$1
dir=$2
sock="$dir/cups.sock"
[ "${#sock}" -lt 100 ] || die "socket path too long: $sock"

ppd_text() { # colour(True|False) profile
  cat <<EOF
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "KEXTEST.PPD"
*Manufacturer: "KEX"
*Product: "(KEX test PDF printer)"
*ModelName: "KEX test PDF printer"
*ShortNickName: "KEX test PDF printer"
*NickName: "KEX test PDF printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: $1
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/pdf application/vnd.cups-pdf 0 gziptoany"
EOF
  if [ -n "$2" ]; then
    echo "*cupsICCProfile RGB../KEX test profile: \"$2\""
  fi
  cat <<'EOF'
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion/Page Region: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "12 18 583 824"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: 150dpi
*Resolution 150dpi/150 dpi: "<</HWResolution[150 150]>>setpagedevice"
*CloseUI: *Resolution
EOF
}

lpadm() {
  lpadmin -h "$sock" "$@"
}

add_queue() { # name colour profile
  local name=$1 colour=$2 profile=${3:-}
  local ppd="$dir/ppd/$name.ppd"
  ppd_text "$colour" "$profile" >"$ppd"
  lpadm -p "$name" -E -v "file://$dir/out/$name.pdf" -P "$ppd" \
    -D "KEX test queue $name" -L "Test bench"
}

case "$cmd" in
start)
  command -v cupsd >/dev/null 2>&1 || [ -x /usr/sbin/cupsd ] || die "cupsd is not installed (package cups)"
  cupsd_bin=$(command -v cupsd 2>/dev/null || echo /usr/sbin/cupsd)
  command -v lpadmin >/dev/null 2>&1 || die "lpadmin is not installed (package cups-client)"
  if [ -f "$dir/run/fixture.pid" ]; then
    "$0" stop "$dir" || true
  fi
  if [ -e "$dir" ] && [ ! -f "$dir/.kex-cupsd-fixture" ]; then
    die "$dir exists and is not a fixture directory"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  touch "$dir/.kex-cupsd-fixture"
  mkdir -p "$dir/etc/ppd" "$dir/etc/ssl" "$dir/spool/tmp" "$dir/cache" "$dir/state/certs" \
    "$dir/log" "$dir/run" "$dir/out" "$dir/ppd"
  chmod 0755 "$dir" "$dir/etc" "$dir/ppd"
  # Filters run as the scheduler's user; the file: device is written by the scheduler.
  chmod 0777 "$dir/out" "$dir/spool/tmp"
  user=$(id -un)
  group=$(id -gn)
  [ "$group" != root ] || group=nogroup
  if [ "$(id -u)" -eq 0 ]; then
    user=lp
    group=lp
    getent passwd lp >/dev/null || user=nobody
    getent group lp >/dev/null || group=nogroup
  fi
  cat >"$dir/etc/cupsd.conf" <<EOF
Listen $sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
LogLevel warn
MaxLogSize 0
DefaultAuthType None
JobRetryLimit 0
MaxJobs 0
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
EOF
  cat >"$dir/etc/cups-files.conf" <<EOF
FileDevice Yes
ServerRoot $dir/etc
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/spool/tmp
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
ServerKeychain $dir/etc/ssl
User $user
Group $group
SystemGroup root
EOF
  touch "$dir/etc/printers.conf" "$dir/etc/classes.conf"
  # Not daemonised: the PID is the scheduler's own. Its output goes to the log.
  env -u CUPS_SERVER "$cupsd_bin" -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
    >"$dir/log/cupsd.out" 2>&1 </dev/null &
  echo $! >"$dir/run/fixture.pid"
  for _ in $(seq 1 100); do
    if [ -S "$sock" ] && lpstat -h "$sock" -r >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$(cat "$dir/run/fixture.pid")" 2>/dev/null; then
      cat "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      die "cupsd stopped while starting"
    fi
    sleep 0.1
  done
  lpstat -h "$sock" -r >/dev/null 2>&1 || die "cupsd did not answer on $sock"
  add_queue kexfile True
  add_queue kexmono False
  lpadm -p kexraw -E -v "file://$dir/out/kexraw.out" -m raw -D "KEX raw queue" 2>/dev/null
  cupspdf_ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
  [ -f "$cupspdf_ppd" ] || die "cups-pdf is not installed (package printer-driver-cups-pdf)"
  lpadm -p kexcupspdf -E -v cups-pdf:/ -P "$cupspdf_ppd" -D "KEX cups-pdf queue"
  lpadm -d kexfile
  echo "cupsd-fixture: cupsd $(cat "$dir/run/fixture.pid") on $sock"
  ;;
stop)
  if [ -f "$dir/run/fixture.pid" ]; then
    pid=$(cat "$dir/run/fixture.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid"
      for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
  fi
  if [ -f "$dir/.kex-cupsd-fixture" ]; then
    rm -rf "$dir"
  fi
  ;;
queue)
  [ $# -ge 3 ] || die "usage: $0 queue DIR NAME [ICC]"
  add_queue "$3" True "${4:-}"
  ;;
*)
  die "unknown command $cmd"
  ;;
esac
