#!/bin/sh
# with_fixtures.sh FOLDER COMMAND...: runs COMMAND when the fixture folder exists;
# otherwise says so and exits with 77, which the tests take as a skip.
folder=$1
shift
if [ ! -d "$folder" ]; then
  echo "the shared fixtures are absent ($folder); set NMT_FIXTURES_DIR to the folder holding them"
  exit 77
fi
exec "$@"
