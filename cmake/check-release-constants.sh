#!/bin/sh
# A release configuration needs every key and catalog path it is given to name a file: one that
# names none stops the configuration with the variable's name, and with every file present the
# configuration succeeds. Run as: check-release-constants.sh SOURCE_DIR CONTENT_KEY CATALOG ROOTS
set -eu
source_dir=$1
content_key=$2
catalog=$3
roots=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
missing="$scratch/missing-file"

# configure NAME EXPECTED_TEXT [-DVAR=VALUE ...]: EXPECTED_TEXT empty means "succeeds".
configure() {
  name=$1
  expected=$2
  shift 2
  rm -rf "$scratch/build"
  status=0
  cmake -S "$source_dir" -B "$scratch/build" -G Ninja -DQELVO_BUILD_FLAVOUR=release \
    -DQELVO_TESTS=OFF -DQELVO_TEST_HOOKS=OFF -DQELVO_SANITIZE=OFF \
    -DQELVO_API_BASE_URL=https://api.example.test -DQELVO_LOGIN_HOST=login.example.test \
    -DQELVO_SITE_HOST=www.example.test \
    -DQELVO_TRUSTED_ROOTS_FILE="$roots" \
    -DQELVO_CONTENT_PUBLIC_KEY_FILE="$content_key" -DQELVO_BASELINE_CATALOG_FILE="$catalog" \
    "$@" >"$scratch/log" 2>&1 || status=$?
  if [ -z "$expected" ]; then
    if [ "$status" -ne 0 ]; then
      echo "$name: the configuration failed"
      cat "$scratch/log"
      return 1
    fi
  elif [ "$status" -eq 0 ] || ! tr -d '\n' <"$scratch/log" | grep -q "$expected"; then
    echo "$name: expected the configuration to stop with \"$expected\""
    cat "$scratch/log"
    return 1
  fi
  echo "$name: as expected"
}

configure "every file present" ""
configure "no update key" "" -DQELVO_UPDATE_PUBLIC_KEY_FILE=
configure "a missing catalog" "QELVO_BASELINE_CATALOG_FILE: no such file" \
  -DQELVO_BASELINE_CATALOG_FILE="$missing"
configure "a missing content key" "QELVO_CONTENT_PUBLIC_KEY_FILE: no such file" \
  -DQELVO_CONTENT_PUBLIC_KEY_FILE="$missing"
configure "a missing update key" "QELVO_UPDATE_PUBLIC_KEY_FILE: no such file" \
  -DQELVO_UPDATE_PUBLIC_KEY_FILE="$missing"
configure "a folder as catalog" "QELVO_BASELINE_CATALOG_FILE: no such file" \
  -DQELVO_BASELINE_CATALOG_FILE="$scratch"
