#!/usr/bin/env bash
# Runs the loader's full job under valgrind against the private test server and fails on any
# leak or memory error. Arguments: the loader binary and the sample folder.
set -euo pipefail
loader=$1
sample=$2
: "${VARDANE_PORT:?the private test server is not running}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
MYSQL_PWD=$VARDANE_PASSWORD mariadb --no-defaults -h "$VARDANE_HOST" -P "$VARDANE_PORT" -u "$VARDANE_USER" \
    <"$sample/schema.sql"
cp "$sample/insert_member.txt" "$sample/insert_president.txt" "$dir/"
umask 077
printf '[mysql]\nhost=%s\nuser=%s\npsw=%s\nport=%s\ndbname=school\nflags=0\n' \
    "$VARDANE_HOST" "$VARDANE_USER" "$VARDANE_PASSWORD" "$VARDANE_PORT" >"$dir/connect.ini"
cd "$dir"
valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --error-exitcode=99 "$loader" </dev/null >out.txt 2>err.txt || { cat err.txt >&2; exit 1; }
grep -q "all tables was created successful" out.txt || { cat out.txt err.txt >&2; exit 1; }
echo "loader under valgrind: no leak, no memory error"
