# bash completion for marvolet-render
_marvolet_render() {
    local cur prev
    _init_completion || return
    case $prev in
    -o | --output | --avatar | --message-file | --batch)
        _filedir
        return ;;
    --out-dir | --avatars)
        _filedir -d
        return ;;
    --format)
        COMPREPLY=($(compgen -W 'png bmp jpeg webp' -- "$cur"))
        return ;;
    --batch-format)
        COMPREPLY=($(compgen -W 'jsonl csv' -- "$cur"))
        return ;;
    --encoding | --batch-encoding)
        COMPREPLY=($(compgen -W 'UTF-8 UTF-16 GB18030 GBK Big5 Shift_JIS EUC-JP EUC-KR' -- "$cur"))
        return ;;
    --scale)
        COMPREPLY=($(compgen -W '1 1.25 1.5 2 3 4 5 6 8 10 12 16 20' -- "$cur"))
        return ;;
    --font)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(fc-list : family 2>/dev/null | cut -d, -f1 | sort -u)" -- "$cur"))
        return ;;
    --nick | --sign | --message | --width | --height | --time | --dpi | --quality | --jobs | \
        --serve | --max-body | --max-requests | --max-pixels | --memory | --max-per-address | \
        --deadline | --fetch-avatars)
        return ;;
    esac
    COMPREPLY=($(compgen -W '--output --format --quality --avatar --nick --sign --message
        --message-file --encoding --font --width --height --fixed --time --dpi --scale --thread
        --theme --card-colour --background --transparent --batch
        --batch-format --batch-encoding --out-dir --jobs --quiet --resume --serve --avatars --max-body --max-requests
        --max-pixels --memory --max-per-address --deadline --fetch-avatars --help --version' -- "$cur"))
}
complete -F _marvolet_render marvolet-render
