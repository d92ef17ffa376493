#!/usr/bin/env bash
# Installs the tools the transfer and release benchmarks measure the daemon against, from Debian
# packages: an ssh server and client (scp, and rsync over ssh), rsync, an https server (nginx),
# curl and openssl (for the server's self-signed certificate). Idempotent: it asks apt only for
# what is missing. The benchmarks start their own private sshd and nginx on 127.0.0.1; the
# system's services are not started or configured here.
set -euo pipefail

packages=(openssh-server openssh-client rsync nginx-light curl openssl)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    # Another nginx flavour serves https just as well.
    if [[ "$p" == nginx-light ]] && command -v nginx >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "bench_setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >/dev/null
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# sshd started by root insists on its privilege separation directory, which the package leaves
# to the init system to make.
if [[ $(id -u) -eq 0 && ! -d /run/sshd ]]; then
  install -d -m 0755 /run/sshd
fi
