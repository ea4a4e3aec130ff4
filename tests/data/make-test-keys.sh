#!/usr/bin/env bash
# Makes SSH test keys and certificates with ssh-keygen in the folder given as the argument:
# NAME and NAME.pub for each key, NAME-cert.pub for each signed one. DSA keys are made only
# when the installed ssh-keygen still creates them.
set -euo pipefail

out=${1:?usage: make-test-keys.sh OUTPUT_DIR}
mkdir -p "$out"

key() { # key NAME TYPE [BITS]
    ssh-keygen -q -t "$2" ${3:+-b "$3"} -N '' -C "test-$1" -f "$out/$1" </dev/null
}

sign() { # sign SUBJECT CA [ssh-keygen certificate options...]
    local subject=$1 ca=$2
    shift 2
    ssh-keygen -q -s "$out/$ca" -I "$subject-by-$ca" -z 42 "$@" "$out/$subject.pub" </dev/null
}

key rsa2048 rsa 2048
key rsa4096 rsa 4096
key ecdsa256 ecdsa 256
key ecdsa384 ecdsa 384
key ecdsa521 ecdsa 521
key ed25519 ed25519
key dsa dsa 1024 2>/dev/null || rm -f "$out/dsa" "$out/dsa.pub"

# Each key type as subject and, across the set, each as the authority. The options give
# certificates with several critical options and reduced extension lists.
sign rsa2048 ed25519 -n alice,bob -O force-command=/usr/bin/true \
    -O source-address=127.0.0.1/32,10.0.0.0/8 -O no-pty
sign rsa4096 ecdsa256 -n alice -V -1d:+52w
sign ecdsa256 rsa4096 -h -n host.example,host2.example
sign ecdsa384 ecdsa521 -n carol -O no-port-forwarding -O no-x11-forwarding
sign ecdsa521 rsa2048 -h -n '*.example'
sign ed25519 ecdsa384 -n alice -O clear -O verify-required -O permit-pty
if [[ -f "$out/dsa" ]]; then
    sign dsa dsa -n alice -O no-agent-forwarding
fi
