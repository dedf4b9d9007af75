#!/usr/bin/env bash
# The domain under src/backend never reaches into the HTTP layer under
# src/api: the API calls the domain, not the other way round. The one
# exception is the container flow, which drives a run through the API's own
# services (src/backend/execution_engine/flows.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
found=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]api/' src/backend \
          --include='*.cpp' --include='*.hpp' --include='*.h' \
        | grep -v '^src/backend/execution_engine/flows\.cpp:' || true)
if [ -n "$found" ]; then
  echo "Files under src/backend include the HTTP layer (src/api):"
  echo "$found"
  exit 1
fi
echo "src/backend keeps off src/api"
