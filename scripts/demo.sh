#!/bin/sh
# Installs what is missing, builds, and runs the agent in the foreground.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/build.sh build
exec build/jov_vevazo -h
