# SPDX-License-Identifier: MIT
# Bash completion of filter-image: its options, the values of --format and
# --shard, the kernels' names for SPEC, and file names everywhere else.
_filter_image() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --format) COMPREPLY=($(compgen -W "png jpeg bmp pgm ppm" -- "$cur")); return ;;
    --shard) COMPREPLY=($(compgen -W "auto 0/2 1/2" -- "$cur")); return ;;
    -j|--jobs|--bias) return ;;
    -o|--output|--spill) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "-o --output -j --jobs --shard --from --keep --in-place --format --bias
      --spill --memory --progress -q --quiet --list -h --help --version" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _filter_image filter-image
