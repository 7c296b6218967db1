#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the test peers and
# the demo need. Idempotent: packages already present are skipped quickly.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config make lld
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # libraries of the programs
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev uuid-dev
  libtdb-dev tdb-tools
  # test peers and oracles (Go standard library, logrus for the log line oracle)
  golang-go golang-github-sirupsen-logrus-dev
  # command-line tools used by tests and benchmarks
  openssl curl procps
  # directory service for discovery tests (slapd started by the test fixture);
  # GnuTLS headers: discovery reads the directory's certificate chain from
  # libldap's TLS session
  slapd ldap-utils libldap-dev libgnutls28-dev
  # FUSE and its request parser (testbed only: the Trelm emulator)
  libfuse3-dev fuse3 libexpat1-dev
  # ZooKeeper server for the log-level client's tests (started by the fixture)
  zookeeper default-jre-headless
  # metadata database of the utility: MySQL client, SQL Server over ODBC, and
  # a real MariaDB server and ODBC driver for the tests
  libmariadb-dev freetds-dev unixodbc-dev tdsodbc mariadb-server mariadb-client odbc-mariadb
  # CPU profiles on the diagnostics port
  libgoogle-perftools-dev google-perftools
  # disk utilisation for the scanner's load monitor (the real iostat)
  sysstat
  # systemd-analyze checks the service units
  systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
