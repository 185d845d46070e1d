#!/bin/sh
# Every include of the product's folders follows the dependencies:
# server -> transport, server -> procs -> handles -> platform -> store,
# server -> admin -> handles; server -> replication, which names only its
# own folder (the one place that includes the consensus engine);
# client, tools and examples use the public headers (kestrune/...) and, as
# bare names, their own headers and the records'. The build's include roots
# already refuse most wrong includes; this also catches the paths they
# cannot see (an include through "..", or a folder's own root reached from
# a target that adds the whole tree).
# Usage: check_include_directions.sh SOURCE_DIR
set -u
source_dir=$1
status=0

# folder: the folders its includes may name first ("kestrune" is the
# public headers').
allowed() {
  case $1 in
    store) echo "kestrune" ;;
    platform) echo "platform kestrune" ;;
    handles) echo "handles platform" ;;
    procs) echo "procs handles platform kestrune" ;;
    admin) echo "admin handles platform kestrune" ;;
    transport) echo "transport" ;;
    replication) echo "replication" ;;
    server) echo "server transport replication procs admin handles platform kestrune" ;;
    client | tools | examples) echo "kestrune" ;;
  esac
}

for folder in store platform handles procs admin transport replication server client tools examples; do
  [ -d "$source_dir/$folder" ] || continue
  permitted=$(allowed "$folder")
  # Each include as "file:line:name", the name without its quotes or brackets.
  includes=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]+[">]' \
               --include='*.h' --include='*.hh' --include='*.cc' --include='*.c' "$source_dir/$folder" |
             sed -E 's/^([^:]+:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1:\2/')
  [ -n "$includes" ] || continue
  while IFS= read -r entry; do
    name=${entry##*:}
    where=${entry%:*}
    case $name in
      ../* | */../* | */..) echo "$where: $folder/ includes \"$name\" through .." ; status=1; continue ;;
      */*) ;;
      *) continue ;;  # its own folder's, a generated record header, or the system's
    esac
    first=${name%%/*}
    case " store platform handles procs admin transport replication server client tools examples kestrune " in
      *" $first "*) ;;
      *) continue ;;  # a system header such as rpc/rpc.h or sys/socket.h
    esac
    case " $permitted " in
      *" $first "*) ;;
      *) echo "$where: $folder/ may not include \"$name\" (it may include: $permitted)"; status=1 ;;
    esac
  done <<LIST
$includes
LIST
done
exit $status
