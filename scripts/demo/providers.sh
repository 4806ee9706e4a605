#!/usr/bin/env bash
# The data providers of a laid-out copy on the demo machine: installs two .NET Framework versions
# (v1.1 and v2.0, their policy keys and their directories below the platform root's Windows
# directory, each holding the stand-in fusion.dll), puts the copy's provider assemblies into its
# bin/netf20 folder (file version 9.7.0.2), registers them as the copy's installer does, shows the
# assembly cache with tarngac and the registration records with tarnreg, then removes them again
# with the copy's file version as its uninstaller does, and shows that they are gone.
#
# Usage: providers.sh BIN_DIR COPY_ROOT    (the copy laid out by lay-out-copy.sh)
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 BIN_DIR COPY_ROOT" >&2
  exit 2
fi
bin=$(cd "$1" && pwd)
copy=$2
: "${TARN_PLATFORM_ROOT:?TARN_PLATFORM_ROOT must name the platform root}"
frameworks=$TARN_PLATFORM_ROOT/windows/Microsoft.NET/Framework
for version in v1.1.4322 v2.0.50727; do
  mkdir -p "$frameworks/$version"
  cp "$bin/fusion.dll" "$frameworks/$version/fusion.dll"
done
"$bin/tarnreg" import - <<'EOF'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\policy\v1.1]
"4322"="3706-4322"

[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\.NETFramework\policy\v2.0]
"50727"="50727-50727"
EOF
mkdir -p "$copy/bin/netf20"
for name in Velk.Data.Tarn Velk.Data.Cairn Velk.Data.Scree Velk.Data.Tarn.ASP Velk.Data.Tarn.Entity; do
  printf '.assembly %s, Version=9.7.0.2, Culture=neutral, PublicKeyToken=5f2b8a1c3d4e6f70, File Version=9.7.0.2\n%s\n' \
    "$name" "the provider's code" > "$copy/bin/netf20/$name.dll"
done

echo "== tarngac register \"$copy\" (the copy's installer registering its v2.0 providers)"
"$bin/tarngac" register "$copy"
echo "== tarngac list"
"$bin/tarngac" list
echo "== the registration records"
"$bin/tarnreg" query 'HKLM\SOFTWARE\Velk\TARN\InstalledCopies' /v 9.7.0.DEF.2 || true
"$bin/tarnreg" query 'HKLM\SOFTWARE\Microsoft\.NETFramework\AssemblyFolders\VELK.DATA.TARN'
echo "== tarngac remove 9.7.0.2 (the copy's uninstaller)"
"$bin/tarngac" remove 9.7.0.2
echo "== tarngac list"
"$bin/tarngac" list
echo "== the copy's record after the removal (tarnreg answers that the value is gone)"
"$bin/tarnreg" query 'HKLM\SOFTWARE\Velk\TARN\InstalledCopies' /v 9.7.0.DEF.2 || true
