#!/usr/bin/env bash
# Runs a command in a private network of its own, with real TLS for test
# host names and no change outside the command's own processes.
#
#   tests/testnet/run.sh NAME [NAME ...] -- COMMAND [ARG ...]
#
# - A new network namespace with only its own loopback (so ports such as
#   443 and 47831 never collide with anything else on the machine) and a new
#   mount namespace.
# - A throwaway certificate authority and one server certificate for every
#   NAME (and for "*.NAME"), made with openssl in a temporary folder.
# - Inside the namespaces only: /etc/hosts maps every NAME to 127.0.0.1, and
#   the system's CA bundle also trusts the throwaway authority, so libcurl,
#   OpenSSL and Python verify the test service's certificate as a real one.
#
# The command sees TESSEL_TESTNET_CERT, TESSEL_TESTNET_KEY (the server
# certificate and its key, for the test's own services) and
# TESSEL_TESTNET_CA (the authority's certificate). The temporary folder is
# removed when the command ends; its exit status is returned.
set -euo pipefail

names=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  names+=("$1")
  shift
done
if [ "$#" -lt 2 ] || [ "${#names[@]}" -eq 0 ]; then
  echo "usage: $0 NAME [NAME ...] -- COMMAND [ARG ...]" >&2
  exit 2
fi
shift

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tessel test authority" \
  -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  >/dev/null 2>&1
san=""
for n in "${names[@]}"; do
  san+="${san:+,}DNS:$n,DNS:*.$n"
done
openssl req -newkey rsa:2048 -nodes -subj "/CN=${names[0]}" \
  -keyout "$work/server.key" -out "$work/server.csr" >/dev/null 2>&1
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/server.pem" >/dev/null 2>&1

{
  echo "127.0.0.1 localhost"
  for n in "${names[@]}"; do echo "127.0.0.1 $n"; done
} >"$work/hosts"
system_bundle=/etc/ssl/certs/ca-certificates.crt
cat "$system_bundle" "$work/ca.pem" >"$work/bundle.pem"

export TESSEL_TESTNET_CERT="$work/server.pem"
export TESSEL_TESTNET_KEY="$work/server.key"
export TESSEL_TESTNET_CA="$work/ca.pem"
set +e
unshare --net --mount bash -c '
  set -e
  ip link set lo up
  mount --bind "$1/hosts" /etc/hosts
  mount --bind "$1/bundle.pem" "$2"
  shift 2
  exec "$@"
' testnet "$work" "$system_bundle" "$@"
status=$?
set -e
exit "$status"
