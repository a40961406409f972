# Bash completion for the Quillmere command-line tools: quillmere-sftp,
# quillmere-mount, quillmere-drives and quillmere-install. Installed once
# under each program's name, so that bash-completion loads it on demand;
# sourcing it by hand works as well.

_quillmere_login_options="-p -i -F -o --auth --password-env --passphrase-env --host-key --proxy --dir --no-utf8 --mask --timeout -v --help --version"

# Completes the value of a login option; returns 1 when the word before the
# cursor is not one that takes a value.
_quillmere_option_value() {
  local previous=$1 current=$2
  case "$previous" in
    -i | -F) COMPREPLY=($(compgen -f -- "$current")) ;;
    --auth) COMPREPLY=($(compgen -W "password keyboard-interactive publickey" -- "$current")) ;;
    --host-key) COMPREPLY=($(compgen -W "any SHA256:" -- "$current")) ;;
    --password-env | --passphrase-env) COMPREPLY=($(compgen -v -- "$current")) ;;
    -p | --proxy | --dir | --mask | --timeout | -o) COMPREPLY=() ;;
    *) return 1 ;;
  esac
  return 0
}

# The words before the cursor that are not options or option values.
_quillmere_positionals() {
  local i word count=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case "$word" in
      -i | -F | --auth | --host-key | --password-env | --passphrase-env | -p | --proxy | --dir | --mask | --timeout | -o)
        ((i++)) ;;
      -*) ;;
      *) ((count++)) ;;
    esac
  done
  echo "$count"
}

_quillmere_sftp() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  _quillmere_option_value "$previous" "$current" && return 0
  local positionals
  positionals=$(_quillmere_positionals)
  if [[ $current == -* ]] && ((positionals < 2)); then
    COMPREPLY=($(compgen -W "$_quillmere_login_options" -- "$current"))
  elif ((positionals == 1)); then
    COMPREPLY=($(compgen -W "login ls stat get put rm mkdir rmdir mv realpath" -- "$current"))
  elif ((positionals >= 2)); then
    COMPREPLY=($(compgen -f -- "$current"))
  fi
  return 0
}

_quillmere_mount() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if [[ $previous == -o ]]; then
    COMPREPLY=($(compgen -W "ro rw" -- "$current"))
    return 0
  fi
  _quillmere_option_value "$previous" "$current" && return 0
  local positionals
  positionals=$(_quillmere_positionals)
  if [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W "$_quillmere_login_options" -- "$current"))
  elif ((positionals == 1)); then
    COMPREPLY=($(compgen -W "A B C D E F G H I J K L M N O P Q R S T U V W X Y Z" -- "${current^^}"))
  fi
  return 0
}

# The saved drives' names (the second field of each list line).
_quillmere_drive_names() {
  local IFS=$'\n'
  COMPREPLY=($(compgen -W "$(quillmere-drives list 2> /dev/null | cut -f 2)" -- "$1"))
}

_quillmere_drives() {
  local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
  local settings="--server --user --port --dir --letter --auth --key --agent --no-agent --ssh-config --no-ssh-config --password-env --reconnect-at-logon
    --no-reconnect-at-logon --timeout --proxy --no-proxy"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "list show add edit rename remove test launch-at-logon --help --version" -- "$current"))
    return 0
  fi
  local command=${COMP_WORDS[1]}
  case "$previous" in
    --key) COMPREPLY=($(compgen -f -- "$current")); return 0 ;;
    --auth) COMPREPLY=($(compgen -W "password keyboard-interactive publickey" -- "$current")); return 0 ;;
    --password-env) COMPREPLY=($(compgen -v -- "$current")); return 0 ;;
    --letter) COMPREPLY=($(compgen -W "A B C D E F G H I J K L M N O P Q R S T U V W X Y Z" -- "${current^^}")); return 0 ;;
    --server | --user | --port | --dir | --timeout | --proxy | --host-key) return 0 ;;
  esac
  case "$command" in
    list) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "--json" -- "$current")) ;;
    launch-at-logon) ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "on off" -- "$current")) ;;
    show | remove | rename) ((COMP_CWORD == 2)) && _quillmere_drive_names "$current" ;;
    test)
      if ((COMP_CWORD == 2)); then _quillmere_drive_names "$current"
      elif ((COMP_CWORD == 3)); then COMPREPLY=($(compgen -W "--host-key" -- "$current")); fi ;;
    edit)
      if ((COMP_CWORD == 2)); then _quillmere_drive_names "$current"
      else COMPREPLY=($(compgen -W "$settings" -- "$current")); fi ;;
    add) ((COMP_CWORD > 2)) && COMPREPLY=($(compgen -W "$settings" -- "$current")) ;;
  esac
  return 0
}

_quillmere_install() {
  local current=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    if [[ $current == -* ]]; then
      COMPREPLY=($(compgen -W "--share-hive --uninstall --query --help --version" -- "$current"))
    else
      COMPREPLY=($(compgen -d -- "$current"))
    fi
  fi
  return 0
}

complete -F _quillmere_sftp quillmere-sftp
complete -F _quillmere_mount quillmere-mount
complete -F _quillmere_drives quillmere-drives
complete -F _quillmere_install quillmere-install
