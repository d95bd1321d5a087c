# Bash completion for fatimage: option names, the values of the options that
# take one of a few, and files or folders where a path is expected. Both
# "--option value" and "--option=value" are completed.

_fatimage()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --type)
            COMPREPLY=($(compgen -W 'FAT12 FAT16 FAT32 exFAT AUTO' -- "$cur"))
            return
            ;;
        --silent)
            COMPREPLY=($(compgen -W '1' -- "$cur"))
            return
            ;;
        --sectors-per-cluster)
            COMPREPLY=($(compgen -W '1 2 4 8 16 32 64 128' -- "$cur"))
            return
            ;;
        --size)
            COMPREPLY=($(compgen -W 'AUTO device' -- "$cur"))
            return
            ;;
        --partition-table)
            COMPREPLY=($(compgen -W 'none mbr gpt' -- "$cur"))
            return
            ;;
        --sector-size)
            COMPREPLY=($(compgen -W '512 1024 2048 4096' -- "$cur"))
            return
            ;;
        --align)
            COMPREPLY=($(compgen -W '4K 64K 1M 4M' -- "$cur"))
            return
            ;;
        --partition)
            # key=value items joined by ','. The keys are offered for
            # the item after the last ','; the values are the user's own.
            local head=""
            [[ $cur == *,* ]] && head="${cur%,*},"
            COMPREPLY=($(compgen -P "$head" -W 'type= fat-dir= manifest= source-dir= image= fs= size= label=
                sectors-per-cluster= reserve= volume-id= boot-sector= name= guid= legacy-boot' -- "${cur##*,}"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --output | --files | --manifest | --bmap | --mbr-boot-code | --boot-sector)
            _filedir
            return
            ;;
        --fat-dir)
            # A folder, or an archive whose tree becomes the image's.
            _filedir
            return
            ;;
        --source-dir)
            _filedir -d
            return
            ;;
        --lfn | --keep-times | --full-size | --esp | --include-hidden | --archives-as-files | --verify)
            # A switch takes a value only as --switch=value.
            if $split; then
                COMPREPLY=($(compgen -W '1 0 yes no true false on off' -- "$cur"))
                return
            fi
            ;;
        --n-root | --volume-name | --volume-id | --disk-guid | --partition-guid | --attributes | --reserve | \
            --hidden-sectors)
            # A number, a label, an identifier, a rule or an amount of the
            # user's own.
            return
            ;;
    esac
    $split && return

    # "--files" takes any number of paths: the words after it, up to the next
    # option, are all its values.
    local i
    for ((i = cword - 1; i > 0; i--)); do
        if [[ ${words[i]} == -* ]]; then
            if [[ $cur != -* && (${words[i]} == --files || ${words[i]} == --files=*) ]]; then
                _filedir
                return
            fi
            break
        fi
    done
    COMPREPLY=($(compgen -W '--fat-dir --files --output --type --size
        --sectors-per-cluster --n-root --volume-name --lfn --keep-times
        --full-size --partition-table --esp --sector-size --volume-id --disk-guid
        --partition-guid --manifest --source-dir --archives-as-files --attributes
        --include-hidden --reserve --align --bmap --partition --mbr-boot-code --verify
        --hidden-sectors --boot-sector --silent --help --version' -- "$cur"))
} &&
    complete -F _fatimage fatimage
