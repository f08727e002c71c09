#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and a local run need.
# Idempotent: returns at once when everything is present.
set -eu

PKGS="
build-essential cmake ninja-build pkg-config ccache git
libgtest-dev libgmock-dev googletest libbenchmark-dev
libboost-dev
libssl-dev openssl
nlohmann-json3-dev
libhowardhinnant-date-dev tzdata
libsqlite3-dev sqlite3
libmariadb-dev mariadb-server mariadb-client
libcurl4-openssl-dev curl
libre2-dev
libmsgpack-cxx-dev
zlib1g-dev
libzip-dev
liboath-dev oathtool
libgd-dev fonts-dejavu-core
libxml2-dev
tor-geoipdb iso-codes
procps iproute2
wrk nginx-light libnginx-mod-stream
"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Services must not start on their own: the scripts run private instances.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
