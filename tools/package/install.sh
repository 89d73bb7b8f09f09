#!/usr/bin/env bash
# Installs the Corvane Q500-III plug-ins (CLAP and LV2), their factory presets, q3amp and its manual
# page from this folder, for the user who runs it (no root needed):
#   ~/.clap                the CLAP plug-in, its factory presets beside it
#   ~/.lv2                 the LV2 bundle (mono and stereo plug-ins, editor, presets)
#   ~/.local/bin           q3amp
#   ~/.local/share         q3amp's manual page, the documentation, the record of what was installed
# or, with --system as root, under /usr/local (lib/clap, lib/lv2, bin, share).
#
#   ./install.sh [--system]      installs, replacing a version installed before by this script
#   ./install.sh --uninstall     removes exactly the files the last installation put there
#   ./install.sh --check         only lists the system libraries the plug-ins and q3amp need that are missing
#
# Your own presets (in ~/.local/share/corvane-q500iii/presets) and any file this script did not
# install are never touched.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
from=$here
mode=install
system=0
while [ $# -gt 0 ]; do
  case $1 in
    --system) system=1 ;;
    --uninstall) mode=uninstall ;;
    --check) mode=check ;;
    --from) from=$(cd "$2" && pwd); shift ;;  # an installation tree other than this folder
    -h|--help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "install.sh: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$system" = 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "install.sh: --system installs into /usr/local and needs root" >&2; exit 2; }
  clap=/usr/local/lib/clap lv2=/usr/local/lib/lv2 bin=/usr/local/bin share=/usr/local/share
else
  [ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 2; }
  clap=$HOME/.clap lv2=$HOME/.lv2 bin=$HOME/.local/bin share=${XDG_DATA_HOME:-$HOME/.local/share}
fi
record=$share/corvane-q500iii/installed-files

# ---- the system libraries ----------------------------------------------------------------------
# The libraries the binaries link, by soname: the Debian/Ubuntu package, then Fedora's.
package_of() {
  case $1 in
    libcairo.so.*) echo "libcairo2 cairo" ;;
    libX11.so.*) echo "libx11-6 libX11" ;;
    libsndfile.so.*) echo "libsndfile1 libsndfile" ;;
    libsamplerate.so.*) echo "libsamplerate0 libsamplerate" ;;
    libfftw3f.so.*) echo "libfftw3-single3 fftw-libs-single" ;;
    libstdc++.so.*) echo "libstdc++6 libstdc++" ;;
    libgcc_s.so.*) echo "libgcc-s1 libgcc" ;;
    *) echo "? ?" ;;
  esac
}

check_libraries() {
  local tree=$1 missing="" line lib
  if ! command -v ldd >/dev/null; then
    echo "note: ldd is not installed; the system libraries were not checked"
    return 0
  fi
  for f in "$tree"/lib/clap/corvane-q500iii.clap "$tree"/lib/lv2/corvane-q500iii.lv2/corvane-q500iii.so "$tree"/bin/q3amp; do
    [ -e "$f" ] || continue
    while IFS= read -r line; do
      case $line in
        *"=> not found"*) lib=$(echo "$line" | awk '{print $1}') ;;
        *"version \`"*"' not found"*) lib=$(echo "$line" | sed -n "s/.*version \`\([^']*\)' not found.*/\1/p") ;;
        *) continue ;;
      esac
      case " $missing " in *" $lib "*) ;; *) missing="$missing $lib" ;; esac
    done < <(ldd "$f" 2>&1)
  done
  [ -z "$missing" ] && return 0
  local deb="" rpm="" older=""
  echo "These system libraries are missing; the plug-ins or q3amp will not load until they are installed:"
  for lib in $missing; do
    case $lib in
      GLIBCXX_*|CXXABI_*) older="$older $lib"; set -- libstdc++6 libstdc++ ;;
      GLIBC_*) older="$older $lib"; set -- libc6 glibc ;;
      *) set -- $(package_of "$lib") ;;
    esac
    echo "  $lib  (Debian/Ubuntu: $1, Fedora: $2)"
    [ "$1" != "?" ] && deb="$deb $1" && rpm="$rpm $2"
  done
  [ -n "$older" ] && echo "  ($older: the system's library is older than these binaries need)"
  [ -n "$deb" ] && echo "Install them with:  sudo apt install$deb   or   sudo dnf install$rpm"
  return 1
}

# ---- uninstall: the files and the folders the record lists, nothing else ---------------------
uninstall() {
  [ -f "$record" ] || return 0
  local kind path
  # Files first, then the folders this script created, deepest first, and only when empty.
  while IFS=' ' read -r kind path; do
    [ "$kind" = f ] && rm -f -- "$path"
  done <"$record"
  sort -r -k2 "$record" | while IFS=' ' read -r kind path; do
    [ "$kind" = d ] && rmdir -- "$path" 2>/dev/null || true
  done
  rm -f -- "$record"
  rmdir -- "$(dirname "$record")" 2>/dev/null || true
}

if [ "$mode" = check ]; then
  check_libraries "$from" && echo "every system library the plug-ins and q3amp need is installed"
  exit 0
fi
if [ "$mode" = uninstall ]; then
  if [ ! -f "$record" ]; then echo "nothing to uninstall: $record does not exist"; exit 0; fi
  n=$(grep -c '^f ' "$record" || true)
  uninstall
  echo "removed the $n files installed by install.sh"
  exit 0
fi

[ -f "$from/lib/clap/corvane-q500iii.clap" ] || { echo "install.sh: $from holds no corvane-q500iii.clap" >&2; exit 1; }

# An earlier installation by this script goes first, file by file: a factory preset this version
# renamed or dropped does not linger, and nothing the user put beside them is touched.
uninstall

new_record=$(mktemp)
trap 'rm -f "$new_record"' EXIT
# dir DEST: creates it, recording each folder this installation made.
make_dir() {
  local d=$1 missing=()
  while [ ! -d "$d" ]; do missing=("$d" "${missing[@]}"); d=$(dirname "$d"); done
  for d in "${missing[@]}"; do mkdir -- "$d" && echo "d $d" >>"$new_record"; done
}
# put MODE SOURCE DEST: copies one file through a temporary name, so that no host ever loads half
# a module.
put() {
  make_dir "$(dirname "$3")"
  install -m "$1" -- "$2" "$3.installing" && mv -f -- "$3.installing" "$3"
  echo "f $3" >>"$new_record"
}
put_tree() {  # put_tree SOURCE_DIR DEST_DIR: every file below, executables kept executable
  local src=$1 dest=$2 f rel
  while IFS= read -r -d '' f; do
    rel=${f#"$src"/}
    if [ -x "$f" ]; then put 0755 "$f" "$dest/$rel"; else put 0644 "$f" "$dest/$rel"; fi
  done < <(find "$src" -type f -print0 | sort -z)
}

put 0755 "$from/lib/clap/corvane-q500iii.clap" "$clap/corvane-q500iii.clap"
put_tree "$from/lib/clap/corvane-q500iii-presets" "$clap/corvane-q500iii-presets"
put_tree "$from/lib/lv2/corvane-q500iii.lv2" "$lv2/corvane-q500iii.lv2"
[ -f "$from/bin/q3amp" ] && put 0755 "$from/bin/q3amp" "$bin/q3amp"
[ -f "$from/share/man/man1/q3amp.1.gz" ] && put 0644 "$from/share/man/man1/q3amp.1.gz" "$share/man/man1/q3amp.1.gz"
[ -d "$from/share/doc/corvane-q500iii" ] && put_tree "$from/share/doc/corvane-q500iii" "$share/doc/corvane-q500iii"
make_dir "$(dirname "$record")"
mv -f -- "$new_record" "$record"
chmod 0644 "$record"
trap - EXIT

echo "installed $clap/corvane-q500iii.clap and its factory presets in $clap/corvane-q500iii-presets"
echo "installed $lv2/corvane-q500iii.lv2 (LV2: mono and stereo plug-ins, editor, presets)"
[ -f "$bin/q3amp" ] && echo "installed $bin/q3amp"
echo "the list of installed files is $record; ./install.sh --uninstall removes them"
check_libraries "$from" || true
if [ "$system" = 0 ]; then
  case ":$PATH:" in *":$bin:"*) ;; *) echo "note: $bin is not on your PATH; run q3amp as $bin/q3amp" ;; esac
fi
