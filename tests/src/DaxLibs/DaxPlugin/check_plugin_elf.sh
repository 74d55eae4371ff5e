#!/bin/sh
# Checks what a media-engine plug-in looks like to the dynamic linker:
#   - no libstdc++ among its needed libraries (in the sanitizer build the
#     ASan/UBSan runtimes are allowed, and libstdc++ only if they pull it);
#   - only DaxModuleInfo and DaxCreate... exported;
#   - the allocation operators and terminate handlers defined in the plug-in,
#     and local.
# usage: check_plugin_elf.sh <plugin.so> plain|sanitize
set -eu
plugin=$1
flavour=$2
status=0

needed=$(readelf -d "$plugin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $needed"
for lib in $needed; do
  case $lib in
    # The system runtime's C and mathematics libraries and the engine's.
    libc.so.*|libm.so.*|libDax.so|libDaxBaseClasses.so|libDaxNet.so) ;;
    libasan.so.*|libubsan.so.*|libgcc_s.so.*)
      [ "$flavour" = sanitize ] || { echo "FAIL: unexpected needed library $lib"; status=1; } ;;
    libstdc++.so.*)
      if [ "$flavour" = sanitize ]; then
        echo "note: libstdc++ needed in the sanitizer build (pulled by its runtime)"
      else
        echo "FAIL: the plug-in needs libstdc++"; status=1
      fi ;;
    *) echo "FAIL: unexpected needed library $lib"; status=1 ;;
  esac
done

exports=$(nm -D --defined-only "$plugin" | awk '{print $3}')
echo "exports: $exports"
for sym in $exports; do
  case $sym in
    DaxModuleInfo|DaxCreate*) ;;
    *) echo "FAIL: exported $sym"; status=1 ;;
  esac
done
echo "$exports" | grep -qx DaxModuleInfo || { echo "FAIL: DaxModuleInfo not exported"; status=1; }

# Hidden runtime: defined here, local ('t'), never imported.
for sym in __cxa_pure_virtual __cxa_call_unexpected _ZSt9terminatev _Znwm _ZnwmRKSt9nothrow_t _ZdlPv _ZdlPvm; do
  if ! nm "$plugin" | grep -q " t $sym\$"; then
    echo "FAIL: $sym not defined as a local function"; status=1
  fi
done
if nm -D --undefined-only "$plugin" | grep -Eq ' (_Znwm|_ZdlPv|__cxa_pure_virtual|_ZSt9terminatev|__gxx_personality_v0)$'; then
  echo "FAIL: runtime symbols imported"; status=1
fi

[ $status -eq 0 ] && echo "plug-in ELF checks passed"
exit $status
