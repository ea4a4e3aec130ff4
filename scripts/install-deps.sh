#!/usr/bin/env bash
# Installs every Debian package needed to build, test, benchmark and demo the project.
# Idempotent: safe to run again; apt-get skips what is already there.
set -euo pipefail

packages=(
    # toolchain
    build-essential g++ cmake ninja-build pkg-config git
    clang clang-format clang-tidy
    # the fuzz targets: libFuzzer and clang's sanitizer runtimes (clang's packages only
    # recommend them, and recommendations are not installed here), and llvm-symbolizer for
    # readable crash stacks
    libclang-rt-14-dev llvm
    # libraries
    libboost1.81-dev libboost-url1.81-dev
    libcurl4-openssl-dev libssl-dev openssl
    libyaml-dev nlohmann-json3-dev libexpected-dev
    libgtest-dev libgmock-dev
    # integration tests, the development API and the demo
    python3 python3-pytest ca-certificates curl tzdata
    openssh-server openssh-client logrotate rsyslog util-linux iproute2 procps
    # benchmarks
    nginx-light wrk hyperfine time
)

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Never let package installation start services on the build machine.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
