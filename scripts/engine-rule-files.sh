#!/bin/bash
# The engine's rule files that its package installs empty and the console only edits: the regional
# restriction rules rule/province.json and rule/city.json. Lays down the missing ones under the
# host root given (make run's .run/root) as the installation does; existing ones stay as they are.
#   engine-rule-files.sh <root>
set -euo pipefail

root="${1:?usage: engine-rule-files.sh <root>}"
rules="$root/www/palisor/nginx/conf.d/waf/rule"
mkdir -p "$rules"
for name in province.json city.json; do
    [ -f "$rules/$name" ] || printf '[]' >"$rules/$name"
done
