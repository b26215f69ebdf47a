#!/usr/bin/env bash
# The modules at the top of src/ (stores, limits, listeners, clocks, files) sit below the
# subsystems in src/lobby, src/web, src/push, src/tunnel and src/qos: none of them may include a
# subsystem's header. Only start-up (main, serve, command_line) and what works over the whole
# server as start-up built it (the operator's admin service and command, the removal of an
# account from every store, the clean stop) put the subsystems together.
set -euo pipefail
source_dir=$1
status=0
for file in "$source_dir"/src/*.hpp "$source_dir"/src/*.cpp; do
  name=$(basename "$file")
  case "$name" in
    *_test.cpp | main.cpp | serve.cpp | serve.hpp | command_line.cpp | command_line.hpp) continue ;;
    admin.cpp | admin.hpp | admin_command.cpp | admin_command.hpp | stop.cpp | stop.hpp) continue ;;
    account_removal.cpp | account_removal.hpp) continue ;;
  esac
  if grep -nE '^#include "(lobby|web|push|tunnel|qos)/' "$file"; then
    echo "FAILED: src/$name includes a subsystem above it"
    status=1
  fi
done
[ "$status" = 0 ] && echo "every module at the top of src/ calls only down"
exit "$status"
