#!/usr/bin/env bash
# Makes the certificates of the testbed in OUTDIR:
#   ca-folder/quarn-test-ca.pem    the CA folder's content (the trusted CA)
#   ca/ca.pem, ca/ca.key           that CA with its key
#   servercert.pem, serverkey.pem  the agent's certificate and key (CN AGENT_HOST),
#                                  used as its client certificate
#   quarnsim/cert.pem, key.pem     the simulated server's certificate (CN SIM_HOST,
#                                  SAN SIM_HOST, localhost, 127.0.0.1, ::1)
#   rogue/ca.pem, ca.key           a second CA that nobody trusts
#   rogue/cert.pem, key.pem        a server certificate like quarnsim's, from it
#   rogue/clientcert.pem, clientkey.pem  an agent certificate from it
#   zookeeper/cert.pem, key.pem    the test ZooKeeper server's certificate (CN
#                                  zookeeper.test, SAN zookeeper.test, localhost,
#                                  127.0.0.1, ::1; PKCS#8 key, as the server reads it)
#   mariadb/cert.pem, key.pem      the test MariaDB server's certificate (CN mariadb.test,
#                                  SAN mariadb.test and 127.0.0.1 only: "localhost" fails
#                                  the name check)
# Usage: make-test-certs.sh OUTDIR [AGENT_HOST] [SIM_HOST]
set -euo pipefail

out=${1:?usage: make-test-certs.sh OUTDIR [AGENT_HOST] [SIM_HOST]}
agent_host=${2:-tepra-test-01}
sim_host=${3:-quarnsim.test}
days=3650

mkdir -p "$out"
tmp=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/ca" "$tmp/ca-folder" "$tmp/quarnsim" "$tmp/rogue"

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# make_ca DIR CN
make_ca() {
  ec_key "$1/ca.key"
  openssl req -x509 -new -key "$1/ca.key" -sha256 -days "$days" -subj "/O=Quarn testbed/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1/ca.pem"
}

# make_leaf CADIR KEY CERT CN SAN EKU [DAYS_FLAGS...]
make_leaf() {
  local cadir=$1 key=$2 cert=$3 cn=$4 san=$5 eku=$6
  shift 6
  openssl req -new -key "$key" -subj "/O=Quarn testbed/CN=$cn" -out "$tmp/leaf.csr"
  cat >"$tmp/leaf.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=$eku
subjectAltName=$san
EXT
  openssl x509 -req -in "$tmp/leaf.csr" -CA "$cadir/ca.pem" -CAkey "$cadir/ca.key" \
    -CAcreateserial -sha256 -extfile "$tmp/leaf.ext" "$@" -out "$cert" 2>/dev/null
}

sim_san="DNS:$sim_host,DNS:localhost,IP:127.0.0.1,IP:::1"
agent_san="DNS:$agent_host,IP:127.0.0.1,IP:::1"

make_ca "$tmp/ca" "Quarn test CA"
cp "$tmp/ca/ca.pem" "$tmp/ca-folder/quarn-test-ca.pem"

rsa_key "$tmp/serverkey.pem"
make_leaf "$tmp/ca" "$tmp/serverkey.pem" "$tmp/servercert.pem" "$agent_host" "$agent_san" \
  "serverAuth,clientAuth" -days "$days"

ec_key "$tmp/quarnsim/key.pem"
make_leaf "$tmp/ca" "$tmp/quarnsim/key.pem" "$tmp/quarnsim/cert.pem" "$sim_host" "$sim_san" \
  "serverAuth" -days "$days"

make_ca "$tmp/rogue" "Rogue test CA"
ec_key "$tmp/rogue/key.pem"
make_leaf "$tmp/rogue" "$tmp/rogue/key.pem" "$tmp/rogue/cert.pem" "$sim_host" "$sim_san" \
  "serverAuth" -days "$days"
ec_key "$tmp/rogue/clientkey.pem"
make_leaf "$tmp/rogue" "$tmp/rogue/clientkey.pem" "$tmp/rogue/clientcert.pem" "$agent_host" \
  "$agent_san" "serverAuth,clientAuth" -days "$days"

mkdir -p "$tmp/zookeeper"
ec_key "$tmp/zookeeper/key.pem"
make_leaf "$tmp/ca" "$tmp/zookeeper/key.pem" "$tmp/zookeeper/cert.pem" zookeeper.test \
  "DNS:zookeeper.test,DNS:localhost,IP:127.0.0.1,IP:::1" "serverAuth" -days "$days"

mkdir -p "$tmp/mariadb"
ec_key "$tmp/mariadb/key.pem"
make_leaf "$tmp/ca" "$tmp/mariadb/key.pem" "$tmp/mariadb/cert.pem" mariadb.test \
  "DNS:mariadb.test,IP:127.0.0.1" "serverAuth" -days "$days"

rm -f "$tmp/leaf.csr" "$tmp/leaf.ext" "$tmp"/ca/*.srl "$tmp"/rogue/*.srl
chmod 600 "$tmp/serverkey.pem" "$tmp"/*/*.key "$tmp"/*/key.pem "$tmp/rogue/clientkey.pem"
for f in ca ca-folder quarnsim rogue servercert.pem serverkey.pem; do
  rm -rf "${out:?}/$f"
  mv "$tmp/$f" "$out/$f"
done
rm -rf "${out:?}/zookeeper"
mv "$tmp/zookeeper" "$out/zookeeper"
rm -rf "${out:?}/mariadb"
mv "$tmp/mariadb" "$out/mariadb"
echo "$agent_host" >"$out/agent-host"
echo "$sim_host" >"$out/sim-host"
