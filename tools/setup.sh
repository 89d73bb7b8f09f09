#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libcairo2-dev libx11-dev libxtst-dev libstb-dev
  libsndfile1-dev libsamplerate0-dev libfftw3-dev libcli11-dev ngspice xvfb xauth locales
  qtractor  # a third-party host in the tests: its plug-in scanner, and Qtractor itself with both editors
  clang-14 libclang-rt-14-dev  # libFuzzer and the sanitizers' runtimes of the fuzz targets
  lv2-dev liblilv-dev  # the LV2 edition's headers and schemas; lilv for the tests' own LV2 host
  lilv-utils sordi  # lv2ls, lv2info, lv2apply, lv2bench; sord_validate: third-party LV2 clients in the tests
  jalv jackd2  # an LV2 host with the plug-in's editor; jalv and Qtractor run on a JACK server with the dummy driver
  ardour  # Ardour 7, driven headless by ardour7-lua in the tests
  graphviz fonts-dejavu-core  # dot, which draws docs/architecture.svg from its .dot (a test renders it again)
  help2man man-db groff-base bsdextrautils  # q3amp's manual page, made from its help, and man to check it (col)
  dpkg-dev lintian file  # the Debian package: dpkg-shlibdeps computes its dependencies, lintian checks it
  guitarix-lv2  # the benchmark peer: its gx_amp plug-in is run (never read) beside this one by bench_lv2_peer
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
