#pragma once
// A stand-in of acme.sh: a script that answers as acme.sh does (TXT record lines, "Cert
// success", rate-limit texts) and writes a real pair made by openssl where --install-cert says.
// The file "mode" beside it chooses the answers: empty, the TXT records are asked for; "http",
// HTTP validation succeeds; "resolved", a DNS renewal succeeds; "ratelimit", the authority's
// rate limit. Every call's arguments are appended to "calls.log" beside it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/common/fsutil.h"

namespace pl::testing {

inline constexpr const char* kAcmeStandinScript = R"SH(#!/bin/sh
dir="$(dirname "$0")"
echo "$*" >> "$dir/calls.log"
mode="$(cat "$dir/mode" 2>/dev/null)"
txt() {
  for d in $domains; do
    echo "[Thu Dec 17] Add the following TXT record:"
    echo "[Thu Dec 17] Domain: '_acme-challenge.$d'"
    echo "[Thu Dec 17] TXT value: 'v-$d'"
  done
}
domains=""; key=""; chain=""; action=""
while [ $# -gt 0 ]; do
  case "$1" in
    -d) domains="$domains $2"; shift;;
    --key-file) key="$2"; shift;;
    --fullchain-file) chain="$2"; shift;;
    --issue|--renew|--install-cert|--register-account|--set-default-ca|--install) action="${action:-$1}";;
  esac
  shift
done
case "$action" in
  --register-account) echo "Registered account"; exit 0;;
  --set-default-ca|--install) exit 0;;
  --issue)
    if [ "$mode" = "http" ]; then echo "Cert success."; exit 0; fi
    txt; echo "Please add the TXT records to the domains, and re-run with --renew." >&2; exit 1;;
  --renew)
    case "$mode" in
      resolved) echo "Cert success."; exit 0;;
      ratelimit) echo "Invalid status 429 Create new order error. Le_OrderFinalize not found. Error creating new order :: too many certificates"; exit 1;;
      *) txt; exit 1;;
    esac;;
  --install-cert)
    san=""; for d in $domains; do san="${san:+$san,}DNS:$d"; done
    first="$(echo $domains | cut -d' ' -f1)"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$chain" -days 90 -subj "/CN=$first" -addext "subjectAltName=$san" 2>/dev/null
    exit $?;;
esac
exit 2
)SH";

// Writes the script into bin, marks acme.sh as installed in acme_home (the host's
// /root/.acme.sh) and points the console's settings at it (no installation of anything).
inline void InstallAcmeStandin(const std::string& bin, const std::string& acme_home) {
    ASSERT_FALSE(common::MkdirAll(bin));
    ASSERT_FALSE(common::WriteFileAtomic(bin + "/acme.sh", kAcmeStandinScript, 0755));
    ASSERT_FALSE(common::MkdirAll(acme_home));
    ASSERT_FALSE(common::WriteFileAtomic(acme_home + "/acme.sh", "", 0755));
    setenv("PALISOR_ACME_SH", (bin + "/acme.sh").c_str(), 1);
    setenv("PALISOR_ACME_INSTALL", "0", 1);
}

inline void RemoveAcmeStandin() {
    unsetenv("PALISOR_ACME_SH");
    unsetenv("PALISOR_ACME_INSTALL");
}

}  // namespace pl::testing
