# bash completion for tavolin                                  -*- shell-script -*-
_tavolin() {
  local cur prev words cword
  _init_completion || return
  local keys="http_addr https_addr timeout_ms upnp_http upnp_http_port upnp_http_port_auto upnp_https
    upnp_https_port upnp_https_port_auto upstream_url upstream_record"
  case ${words[1]} in
    config)
      case $cword in
        2) COMPREPLY=($(compgen -W "list get set unset" -- "$cur")) ;;
        3) [[ ${words[2]} == @(get|set|unset) ]] && COMPREPLY=($(compgen -W "$keys" -- "$cur")) ;;
      esac
      return ;;
    ca)
      if ((cword == 2)); then
        COMPREPLY=($(compgen -W "path export trust env" -- "$cur"))
      elif [[ ${words[2]} == export ]]; then
        _filedir
      elif [[ ${words[2]} == trust ]]; then
        if [[ $prev == --java ]]; then _filedir; else COMPREPLY=($(compgen -W "--nss --java" -- "$cur")); fi
      fi
      return ;;
    health)
      [[ $prev == --http ]] || COMPREPLY=($(compgen -W "--http" -- "$cur"))
      return ;;
  esac
  case $prev in
    --routes) _filedir json; return ;;
    --control-token-file) _filedir; return ;;
    --log) COMPREPLY=($(compgen -W "text json off" -- "$cur")); return ;;
    --http | --https | --upstream | --journal) return ;;
  esac
  if ((cword == 1)) && [[ $cur != -* ]]; then
    COMPREPLY=($(compgen -W "config ca health" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -W "--headless --routes --http --https --ephemeral --upstream --log --control-token-file
    --control-on-listener --journal --help --version" -- "$cur"))
} && complete -F _tavolin tavolin
