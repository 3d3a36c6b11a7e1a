#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. When no speech
# model is installed yet, the one this build makes is put into the data folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The same configuration as scripts/test.sh, so the two share one build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
cmake --build build -j "$(nproc)" --target quorvel-translator needle_models

models="${XDG_DATA_HOME:-$HOME/.local/share}/com.zelvar.quorveltranslator/models"
if [ ! -e "$models/quorvel.nmod" ]; then
  mkdir -p "$models"
  cp build/engine/models/quorvel.nmod "$models/quorvel.nmod.partial"
  mv "$models/quorvel.nmod.partial" "$models/quorvel.nmod"
  echo "run.sh: installed this build's speech model as $models/quorvel.nmod" \
       "(download language packs from the setup view: Languages…)"
fi
exec build/src/quorvel-translator "$@"
