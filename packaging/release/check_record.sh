#!/bin/sh
# Checks that this machine can make again the release whose build-info
# (build_record.sh) is BUILD_INFO: every build dependency it records is
# installed at the version it records. Fails naming each that is not, or
# missing. Then prints the release's inputs on one line, for the rebuild:
#
#   COMMIT SOURCE_DATE_EPOCH CURL_SOURCE_VERSION IMAGE_CA_VERSION
#
# Usage: packaging/release/check_record.sh BUILD_INFO
set -eu
record=$1
export LC_ALL=C
[ "$(sed -n 1p "$record" | cut -d' ' -f3)" = release ] ||
  { echo "check_record: $record is not a release's build-info: $(sed -n 1p "$record")" >&2; exit 1; }
field() {
  value=$(awk -v k="$1" '$1 == k { print $2; exit }' "$record")
  [ -n "$value" ] || { echo "check_record: $record records no $1" >&2; exit 1; }
  echo "$value"
}
commit=$(field commit)
epoch=$(field source-date-epoch)
curl_source=$(field curl-source)
ca_version=$(field ca-certificates)

# One line for each package that is not as recorded.
differs=$(awk '$1 == "build-dependency" { print $2, $3 }' "$record" | sort -u | while read -r package want; do
  have=$(dpkg-query -W -f='${Status} ${Version}\n' "$package" 2>/dev/null | sed -n 's/^install ok installed //p')
  [ "$have" = "$want" ] || echo "check_record: $package is ${have:-not installed} here; the release was built with $want"
done)
count=$(awk '$1 == "build-dependency" { print $2 }' "$record" | sort -u | wc -l)
[ "$count" -gt 0 ] || { echo "check_record: $record records no build dependency" >&2; exit 1; }
[ -z "$differs" ] || {
  printf '%s\n' "$differs" >&2
  echo "check_record: install the recorded versions first (doc/packaging.md, rebuilding a release)" >&2
  exit 1
}
echo "check_record: the $count build dependencies of $record are installed as recorded" >&2
echo "$commit $epoch $curl_source $ca_version"
