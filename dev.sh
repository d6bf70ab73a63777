#!/bin/bash
# The project's two entry points on a Debian 12 machine:
#   ./dev.sh run    installs what is needed, builds, installs k4-cert to /usr/local and runs `k4-cert inspect`
#   ./dev.sh test   installs what is needed, checks the layout of the C++ files, runs the unit tests under
#                   the sanitizers, then builds the test configuration and runs every test
# Packages are installed through sudo when not run as root.
set -euo pipefail
cd "$(dirname "$0")"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

jobs=$(nproc)

case "${1:-}" in
run)
    as_root .ci/install-deps
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DK4_CERT_BUILD_TESTS=OFF
    cmake --build build -j "$jobs"
    as_root cmake --install build --prefix /usr/local
    exec /usr/local/bin/k4-cert inspect
    ;;
test)
    as_root .ci/install-deps
    .ci/check-format
    fixtures=tests/e2e/fixtures
    keys=(-DK4_CERT_LEGACY_KEY_FINGERPRINT="$(cat "$fixtures/legacy-key.fpr")"
          -DK4_CERT_REPO_KEY_FINGERPRINT="$(cat "$fixtures/repo-key.fpr")")
    # Builds without the inspection framework and without colouring, for the tests of those variants.
    for variant in noinspect:-DK4_CERT_WITH_INSPECT=OFF nocolor:-DK4_CERT_WITH_COLOR=OFF; do
        name=${variant%%:*}
        cmake -S . -B "build-test/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK4_CERT_BUILD_TESTS=OFF \
            "${keys[@]}" "${variant#*:}" > /dev/null
        cmake --build "build-test/$name" -j "$jobs" --target k4-cert
        cmake --install "build-test/$name" --prefix "build-test/$name/stage" > /dev/null
    done
    # The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer. Unoptimised, which
    # builds fastest and gives the reports their source lines; the end-to-end suite stays on the plain
    # build below.
    cmake -S . -B build-test/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DK4_CERT_WERROR=ON -DK4_CERT_SANITIZE=ON \
        "${keys[@]}" > /dev/null
    cmake --build build-test/sanitize -j "$jobs"
    ctest --test-dir build-test/sanitize -L unit --no-tests=error --output-on-failure -j "$jobs"
    cmake -S . -B build-test/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DK4_CERT_WERROR=ON "${keys[@]}" \
        -DK4_CERT_E2E_NOINSPECT_BIN="$PWD/build-test/noinspect/stage/bin/k4-cert" \
        -DK4_CERT_E2E_NOCOLOR_BIN="$PWD/build-test/nocolor/stage/bin/k4-cert"
    cmake --build build-test/main -j "$jobs"
    exec ctest --test-dir build-test/main --output-on-failure -j "$jobs"
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
