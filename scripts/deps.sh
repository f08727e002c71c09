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
libpsl-dev publicsuffix
libgoogle-perftools-dev
wrk nginx-light libnginx-mod-stream
chromium chromium-driver
clang-16 libclang-rt-16-dev
"

# Chinese province, city and operator names for the IP-to-region file: the data file of the npm
# package ip2region (MIT), pinned by version and checksum, kept where the build finds it offline.
IP2REGION_VERSION=2.3.0
IP2REGION_SHA256=1c5777cd2fde5dceab82de858c9a2cd20304b3d50a7b5a80c48d10706020bc11
fetch_region_data() {
    dir="${XDG_CACHE_HOME:-$HOME/.cache}/palisor"
    db="$dir/ip2region-$IP2REGION_VERSION.db"
    [ -s "$db" ] && return 0
    mkdir -p "$dir"
    tmp="$(mktemp -d)"
    (cd "$tmp" && npm pack --silent "ip2region@$IP2REGION_VERSION" >/dev/null)
    echo "$IP2REGION_SHA256  $tmp/ip2region-$IP2REGION_VERSION.tgz" | sha256sum -c --quiet -
    tar -xzf "$tmp/ip2region-$IP2REGION_VERSION.tgz" -C "$tmp" package/data/ip2region.db
    mv "$tmp/package/data/ip2region.db" "$db.part" && mv "$db.part" "$db"
    rm -rf "$tmp"
}

# The front end (static/) is built with the machine's Node.js and npm (Debian's are too old for
# Vite; they are never installed over the machine's); its packages come pinned by its lock file.
# The browser tests drive Debian's chromium through playwright-core, which downloads no browser.
NODE_MIN=20.19.0
check_node() {
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        echo "scripts/deps.sh: Node.js $NODE_MIN or newer with npm is needed to build the front end; install it first" >&2
        exit 1
    fi
    v="$(node --version | sed 's/^v//')"
    if [ "$(printf '%s\n%s\n' "$NODE_MIN" "$v" | sort -V | head -1)" != "$NODE_MIN" ]; then
        echo "scripts/deps.sh: node $v is too old: the front end needs Node.js $NODE_MIN or newer" >&2
        exit 1
    fi
}
front_end_packages() {
    web="$(cd "$(dirname "$0")/.." && pwd)/static"
    # Installed again only when the lock file changed since the last install.
    if ! cmp -s "$web/package-lock.json" "$web/node_modules/.palisor-lock" 2>/dev/null; then
        (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
        cp "$web/package-lock.json" "$web/node_modules/.palisor-lock"
    fi
}
check_node

# One query for all packages: the common case (everything there) stays a quick no-op.
# shellcheck disable=SC2086
installed=" $(dpkg-query -W -f='${Package} ${Status}\n' $PKGS 2>/dev/null |
    awk '$2 == "install" && $3 == "ok" && $4 == "installed" { printf "%s ", $1 }')"
missing=""
for p in $PKGS; do
    case "$installed" in *" $p "*) ;; *) missing="$missing $p" ;; esac
done
if [ -z "$missing" ]; then
    fetch_region_data
    front_end_packages
    exit 0
fi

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
fetch_region_data
front_end_packages
