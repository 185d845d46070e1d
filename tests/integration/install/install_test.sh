#!/usr/bin/env bash
# install_test.sh BUILD SOURCE CMAKE GENERATOR CXX CONSUMER_FLAGS VERSION
#                 LIBDIR BINDIR SBINDIR INCLUDEDIR MANDIR UNITDIR
# Installs BUILD with prefix /opt/kestrune into a temporary DESTDIR and
# checks what goes where, that nothing installed points into the build or
# source tree, and that programs built from the install alone (pkg-config
# with a sysroot, find_package with CMAKE_PREFIX_PATH) work: the embedded
# library directly, the client against the installed server, which must
# then stop cleanly on SIGTERM. Runs on a test host of its own.
set -euo pipefail
build=$1 source=$2 cmake=$3 generator=$4 cxx=$5 consumer_flags=$6 version=$7
libdir=$8 bindir=$9 sbindir=${10} includedir=${11} mandir=${12} unitdir=${13}
consumer_source=$source/tests/integration/install/consumer
read -r -a flags <<< "$consumer_flags"

fail() { echo "install_test: $*" >&2; exit 1; }

prefix=/opt/kestrune
work=$(mktemp -d)
dest=$work/dest
root=$dest$prefix
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill -KILL "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The system's RPC runtime keeps a few bytes per client until the process ends.
echo "leak:libtirpc.so" > "$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp"

DESTDIR=$dest "$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }

# What goes where, and nothing else among programs and libraries.
for f in "$sbindir/kestrune_db_svc" "$bindir/kestrune_db" \
         "$libdir/libkestrune_store.so.$version" "$libdir/libkestrune_client.so.$version" \
         "$includedir/kestrune/store.h" "$includedir/kestrune/client.h" \
         "$libdir/pkgconfig/kestrune-store.pc" "$libdir/pkgconfig/kestrune-client.pc" \
         "$libdir/cmake/kestrune/kestruneConfig.cmake" "$libdir/cmake/kestrune/kestruneConfigVersion.cmake" \
         "$libdir/cmake/kestrune/kestruneTargets.cmake" \
         "$mandir/man1/kestrune_db.1" "$mandir/man8/kestrune_db_svc.8" "$unitdir/kestrune_db_svc.service" \
         "share/bash-completion/completions/kestrune_db"; do
  [[ -f "$root/$f" ]] || fail "not installed: $f"
done
for lib in kestrune_store kestrune_client; do
  [[ "$(readlink "$root/$libdir/lib$lib.so.1")" == "lib$lib.so.$version" ]] || fail "lib$lib.so.1 is not the soname link"
  [[ "$(readlink "$root/$libdir/lib$lib.so")" == "lib$lib.so.1" ]] || fail "lib$lib.so is not the development link"
  readelf -d "$root/$libdir/lib$lib.so.$version" | grep -q "Library soname: \[lib$lib.so.1\]" || fail "lib$lib: no soname"
done
programs=$( (ls "$root/$bindir"; ls "$root/$sbindir") | sort | tr '\n' ' ')
[[ "$programs" == "kestrune_db kestrune_db_svc " ]] || fail "programs installed: $programs"
headers=$(cd "$root/$includedir" && find . -type f | sort | tr '\n' ' ')
[[ "$headers" == "./kestrune/backup.h ./kestrune/batch.h ./kestrune/client.h ./kestrune/replica_status.h ./kestrune/server_stats.h ./kestrune/store.h " ]] || fail "headers installed: $headers"
# The store's header is its users' interface alone: the server's commit
# groups, the tests' seams and the server's helpers stay in the tree.
internal='kdb_commit_group[a-z_]*|kdb_end_commit_groups|__kdb_[a-z_]+|__os_malloc_fail[a-z_]*|__db_getlong|__db_rpath|kestrune/internal'
if grep -qE "$internal" "$root/$includedir/kestrune/store.h"; then
  fail "the installed store.h declares what only the tree uses:" \
    "$(grep -oE "$internal" "$root/$includedir/kestrune/store.h" | sort -u | tr '\n' ' ')"
fi
stray=$(find "$root" -name '*.a' -o -name '*test*' -o -name '*bench*' -o -name '*fake*')
[[ -z "$stray" ]] || fail "installed but for this build only: $stray"
grep -q "^ExecStart=$prefix/$sbindir/kestrune_db_svc -c $prefix/etc/kestrune/kestrune_db_svc.conf\$" \
  "$root/$unitdir/kestrune_db_svc.service" || fail "the unit does not run the installed server with its configuration"
[[ -f "$root/etc/kestrune/kestrune_db_svc.conf" ]] || fail "not installed: etc/kestrune/kestrune_db_svc.conf"
# A reinstall keeps the operator's edits of the configuration file.
echo "# edited by the operator" >> "$root/etc/kestrune/kestrune_db_svc.conf"
DESTDIR=$dest "$cmake" --install "$build" --prefix "$prefix" > "$work/reinstall.log" ||
  { cat "$work/reinstall.log"; fail "a second cmake --install failed"; }
[[ "$(tail -n 1 "$root/etc/kestrune/kestrune_db_svc.conf")" == "# edited by the operator" ]] ||
  fail "a reinstall replaced the edited configuration file"

# Nothing installed leads back into the trees this was built from.
while IFS= read -r -d '' f; do
  if readelf -h "$f" > /dev/null 2>&1; then
    dynamic=$(readelf -d "$f")
    if grep -qF -e "$source" -e "$build" <<< "$dynamic"; then fail "$f: dynamic section names the build: $dynamic"; fi
    runpath=$(sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p' <<< "$dynamic")
    # A run path leads, relative to the file itself, to the installed libraries
    # (from bin and sbin: $ORIGIN/../lib; from the Python package, further up).
    [[ -z "$runpath" || ( "$runpath" == \$ORIGIN/* &&
       "$(realpath -m "$(dirname "$f")/${runpath#\$ORIGIN/}")" == "$(realpath -m "$root/$libdir")" ) ]] ||
      fail "$f: runpath $runpath"
  elif grep -qF -e "$source" -e "$build" "$f"; then
    fail "$f names the build tree"
  fi
done < <(find "$root" -type f -print0)

# The embedded library through pkg-config, with the DESTDIR as sysroot.
export PKG_CONFIG_SYSROOT_DIR=$dest PKG_CONFIG_PATH=$root/$libdir/pkgconfig
for pc in kestrune-store kestrune-client; do
  [[ "$(pkg-config --modversion $pc)" == "$version" ]] || fail "$pc: version $(pkg-config --modversion $pc)"
done
for lib in store client; do
  libs=$(pkg-config --libs kestrune-$lib | xargs)
  [[ "$libs" == "-L$root/$libdir -lkestrune_$lib" ]] || fail "kestrune-$lib.pc: libs $libs"
done
pkg-config --print-requires-private kestrune-client | grep -qx 'libtirpc' || fail "kestrune-client.pc: libtirpc not private"
# shellcheck disable=SC2046
"$cxx" -std=c++20 "${flags[@]}" "$consumer_source/store_consumer.cc" $(pkg-config --cflags --libs kestrune-store) \
  -o "$work/store_pc"
# shellcheck disable=SC2046
"$cxx" -std=c++20 "${flags[@]}" "$consumer_source/client_consumer.cc" $(pkg-config --cflags --libs kestrune-client) \
  -o "$work/client_pc"

# The same programs through find_package, in a project of their own.
"$cmake" -S "$consumer_source" -B "$work/consumer" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$consumer_flags" -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF > "$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "find_package(kestrune) failed"; }
grep -qx "kestrune_DIR:PATH=$root/$libdir/cmake/kestrune" "$work/consumer/CMakeCache.txt" ||
  fail "find_package found another kestrune: $(grep kestrune_DIR "$work/consumer/CMakeCache.txt")"
"$cmake" --build "$work/consumer" > "$work/consumer-build.log" 2>&1 ||
  { cat "$work/consumer-build.log"; fail "the find_package consumer does not build"; }

export LD_LIBRARY_PATH=$root/$libdir
for program in "$work/store_pc" "$work/consumer/store_consumer" "$work/client_pc" "$work/consumer/client_consumer" \
               "$root/$bindir/kestrune_db" "$root/$sbindir/kestrune_db_svc"; do
  libraries=$(ldd "$program" | grep libkestrune_) || fail "$program: links no libkestrune"
  if grep -v -F "=> $root/$libdir/" <<< "$libraries"; then fail "$program: a library from elsewhere"; fi
done
for program in "$work/store_pc" "$work/consumer/store_consumer"; do
  mkdir -p "$work/embedded"
  [[ "$("$program" "$work/embedded")" == embedded ]] || fail "$program: put/get failed"
done

# The client programs against the installed server, which stops on SIGTERM.
mkdir -p "$work/homes/default"
"$root/$sbindir/kestrune_db_svc" -h "$work/homes/default" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do
  rpcinfo -t localhost 351457 1 > /dev/null 2>&1 && break
  sleep 0.05
done
rpcinfo -t localhost 351457 1 > /dev/null 2>&1 || { cat "$work/server.err"; fail "the installed server does not answer"; }
for program in "$work/client_pc" "$work/consumer/client_consumer"; do
  [[ "$("$program" localhost default)" == remote ]] || fail "$program: put/get on the server failed"
done
[[ "$("$root/$bindir/kestrune_db" --db consumer.db get installed)" == remote ]] ||
  fail "the installed kestrune_db does not read what the consumers stored"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[[ $status -eq 0 ]] || { cat "$work/server.err"; fail "the server exited $status on SIGTERM"; }
if rpcinfo -p localhost | grep -qw 351457; then fail "the port mapper still lists the server"; fi
echo "install_test: installed, consumed and stopped cleanly"
