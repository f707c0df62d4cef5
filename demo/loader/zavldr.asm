; ZAVLDR, the demo system's loader. The boot record loads it at 1000:0000
; and jumps to it with the boot drive in DL, leaving its own sector (the
; volume's boot parameter block) at 0000:7C00. It shows who it is and the
; lines of \CONFIG.SYS of the volume it came from, then checks that every
; file the boot system needs is there: \ZAVKRNL, \ZAVLDR.MSG and each file
; a statement of CONFIG.SYS names. COM1 gets the whole listing; the screen
; is drawn anew at the end so that the verdict fits its 25 rows. It ends
; through QEMU's isa-debug-exit device (port 0xF4) where QEMU's firmware
; configuration device answers, else by halting.

        cpu     386
        bits    16
        org     0

COM1            equ 0x3F8
DEBUG_EXIT_PORT equ 0xF4
FW_CFG_SELECT   equ 0x510
FW_CFG_DATA     equ 0x511
; QEMU exits with (value << 1) | 1: 33 when every named file is there, 35
; when the loader stopped on its own, 37 when files are missing or damaged.
EXIT_ALL_PRESENT equ 0x10
EXIT_STOPPED    equ 0x11
EXIT_MISSING    equ 0x12

SERIAL_WAIT     equ 0xFFFF          ; status reads before a port counts as dead
READ_TRIES      equ 3

; The final screen: the banner, then at most BODY_ROWS rows of CONFIG.SYS
; and of files, then the summary and the halt line, whose line end takes
; the last row. A screen row shows at most SCREEN_TEXT characters, so that
; no line wraps onto the next row.
SCREEN_ROWS     equ 25
SCREEN_TEXT     equ 79
BODY_ROWS       equ SCREEN_ROWS - 4

; The named files: each entry a path of at most PATH_BYTES - 1 characters
; and its NUL, the line that first named it (0: none) and its status.
MAX_NAMES       equ 128
PATH_BYTES      equ 64
ENTRY_LINE      equ PATH_BYTES
ENTRY_STATUS    equ PATH_BYTES + 2
ENTRY_BYTES     equ PATH_BYTES + 4
STATUS_PRESENT  equ 0
STATUS_MISSING  equ 1
STATUS_DAMAGED  equ 2
STATUS_UNCHECKED equ 0xFF

LINE_BYTES      equ 128             ; of a CONFIG.SYS line, what the scan sees

; What a directory sector search found.
SEARCH_ON       equ 0
SEARCH_FOUND    equ 1
SEARCH_END      equ 2
SEARCH_ERROR    equ 3

start:
        mov     ax, cs
        mov     ds, ax
        mov     es, ax
        xor     ax, ax
        mov     ss, ax                  ; the boot record's stack, below 7C00
        mov     sp, 0x7C00
        cld
        mov     [drive], dl

        call    serial_init
        mov     si, text_banner
        call    put_line

        call    take_parameter_block
        jc      not_fat
        call    learn_geometry
        call    compute_layout
        jc      not_fat

        ; The kernel and the loader's messages come first, named by no line.
        xor     dx, dx
        mov     si, kernel_path
        call    add_name
        mov     si, messages_path
        call    add_name

        call    find_config
        jc      find_failed
        call    show_file
        jc      show_failed
        mov     ax, [line_number]
        dec     ax
        mov     [config_lines], ax
        cmp     byte [names_overflow], 0
        jne     too_many
        call    check_names
        jc      read_failed

        ; The screen first: when COM1 has the last line, the screen is done.
        call    draw_final_screen
        call    report_to_serial
        mov     al, EXIT_ALL_PRESENT
        mov     bx, [missing_count]
        or      bx, [damaged_count]
        jz      finish
        mov     al, EXIT_MISSING
        jmp     finish

find_failed:
        jnz     read_failed             ; ZF clear: the search could not read
        mov     si, text_no_config
        jmp     fail
show_failed:
        jnz     read_failed
        mov     si, text_damaged
        jmp     fail
too_many:
        mov     si, text_too_many
        jmp     fail
read_failed:
        mov     si, text_read_error
        jmp     fail
not_fat:
        mov     si, text_not_fat
fail:
        call    close_line
        call    put_line
        mov     al, EXIT_STOPPED
finish:
        call    qemu_present
        jne     halt
        out     DEBUG_EXIT_PORT, al
halt:
        cli
        hlt
        jmp     halt

; ZF set when QEMU's firmware configuration device answers: item 0 is its
; signature. A real PC has nothing there and reads 0xFF.
qemu_present:
        push    ax
        push    cx
        push    dx
        push    si
        mov     dx, FW_CFG_SELECT
        xor     ax, ax
        out     dx, ax
        inc     dx
        mov     si, qemu_signature
        mov     cx, 4
.byte:
        in      al, dx
        cmp     al, [si]
        jne     .done
        inc     si
        loop    .byte
        cmp     al, al                  ; all four bytes match
.done:
        pop     si
        pop     dx
        pop     cx
        pop     ax
        ret

; ---------------------------------------------------------------- output

serial_init:
        mov     dx, COM1 + 1
        xor     al, al
        out     dx, al                  ; no interrupts
        mov     dx, COM1 + 3
        mov     al, 0x80
        out     dx, al                  ; divisor follows
        mov     dx, COM1
        mov     al, 12
        out     dx, al                  ; 9600 baud
        inc     dx
        xor     al, al
        out     dx, al
        mov     dx, COM1 + 3
        mov     al, 0x03
        out     dx, al                  ; 8 bits, no parity, 1 stop bit
        mov     dx, COM1 + 2
        mov     al, 0xC7
        out     dx, al                  ; FIFOs on and cleared
        mov     dx, COM1 + 4
        mov     al, 0x03
        out     dx, al                  ; DTR, RTS
        ret

; AL to the screen and the serial port, each where it is switched on. On
; the screen a line stops at SCREEN_TEXT characters. Keeps every register.
put_char:
        pusha
        cmp     byte [to_screen], 0
        je      .serial
        cmp     al, 10
        je      .screen
        cmp     al, 13
        jne     .visible
        mov     byte [screen_column], 0
        jmp     .screen
.visible:
        cmp     byte [screen_column], SCREEN_TEXT
        jae     .serial
        inc     byte [screen_column]
.screen:
        push    ax
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        pop     ax
.serial:
        cmp     byte [to_serial], 0
        je      .done
        cmp     byte [serial_dead], 0
        jne     .done
        mov     bl, al
        mov     dx, COM1 + 5
        mov     cx, SERIAL_WAIT
.wait:
        in      al, dx
        test    al, 0x20                ; transmitter holding register empty
        jnz     .ready
        loop    .wait
        mov     byte [serial_dead], 1   ; no port there: stop waiting for it
        jmp     .done
.ready:
        mov     dx, COM1
        mov     al, bl
        out     dx, al
.done:
        popa
        ret

; The NUL-ended text at SI; put_line adds a line end.
put_text:
        push    ax
        push    si
.next:
        lodsb
        test    al, al
        jz      .end
        call    put_char
        jmp     .next
.end:
        pop     si
        pop     ax
        ret

put_line:
        call    put_text
put_line_end:
        push    ax
        mov     al, 13
        call    put_char
        mov     al, 10
        call    put_char
        pop     ax
        ret

; AX in decimal. Keeps every register.
put_number:
        pusha
        xor     cx, cx
        mov     bx, 10
.divide:
        xor     dx, dx
        div     bx
        push    dx
        inc     cx
        test    ax, ax
        jnz     .divide
.digit:
        pop     ax
        add     al, '0'
        call    put_char
        loop    .digit
        popa
        ret

; Ends a line of the file that is still open.
close_line:
        cmp     byte [line_open], 0
        je      .done
        call    end_text_line
.done:
        ret

; One byte of a text file: a CR LF pair (or a lone LF) is one line end,
; a tab shows as a blank, another control byte as a dot, so nothing moves
; the cursor about. The line is kept for the statement scan as shown.
put_text_byte:
        cmp     al, 13
        je      .skip
        cmp     al, 10
        je      end_text_line
        cmp     al, 9
        jne     .not_tab
        mov     al, ' '
.not_tab:
        cmp     al, ' '
        jae     .show
        mov     al, '.'
.show:
        call    put_char
        mov     byte [line_open], 1
        push    bx
        mov     bx, [line_length]
        cmp     bx, LINE_BYTES
        jae     .kept
        mov     [line_buffer + bx], al
        inc     word [line_length]
.kept:
        pop     bx
.skip:
        ret

; The end of a line of the file: its line end, on the first showing the
; names its statement gives, and the count. Shown again on the final
; screen, the file's lines stop at replay_limit.
end_text_line:
        call    put_line_end
        cmp     byte [replaying], 0
        jne     .counted
        push    bx
        mov     bx, [line_length]
        mov     byte [line_buffer + bx], 0
        pop     bx
        call    scan_statement
.counted:
        mov     byte [line_open], 0
        mov     word [line_length], 0
        inc     word [line_number]
        cmp     byte [replaying], 0
        je      .done
        push    ax
        mov     ax, [line_number]
        dec     ax
        cmp     ax, [replay_limit]
        pop     ax
        jb      .done
        mov     byte [to_screen], 0
.done:
        ret

; ---------------------------------------------------------------- statements

; The names that the statement in line_buffer gives go into the table,
; with the line's number. Keeps every register.
scan_statement:
        pusha
        mov     si, line_buffer
        call    skip_blanks
        mov     di, statements
.next:
        mov     bx, [di]
        test    bx, bx
        jz      .done
        call    match_keyword
        jnc     .matched
        add     di, 4
        jmp     .next
.matched:
        call    [di + 2]
.done:
        popa
        ret

; Which statements name files, and where their names stand.
statements:
        dw      keyword_device, name_path
        dw      keyword_ifs, name_path
        dw      keyword_protshell, name_path
        dw      keyword_runvantrel, name_path
        dw      keyword_zav_shell, name_path
        dw      keyword_user_ini, name_path
        dw      keyword_system_ini, name_path
        dw      keyword_devinfo, name_devinfo
        dw      keyword_country, name_country
        dw      keyword_basedev, name_base_device
        dw      keyword_vio, name_libraries
        dw      0

; CF clear when the line at SI begins with the keyword at BX (letters in
; any case); SI is then past it. Else CF set, SI as it was.
match_keyword:
        push    ax
        push    bx
        push    si
.byte:
        mov     ah, [bx]
        test    ah, ah
        jz      .match
        lodsb
        call    upper_al
        cmp     al, ah
        jne     .differs
        inc     bx
        jmp     .byte
.match:
        add     sp, 2                   ; SI stays past the keyword
        pop     bx
        pop     ax
        clc
        ret
.differs:
        pop     si
        pop     bx
        pop     ax
        stc
        ret

upper_al:
        cmp     al, 'a'
        jb      .done
        cmp     al, 'z'
        ja      .done
        sub     al, 'a' - 'A'
.done:
        ret

skip_blanks:
        cmp     byte [si], ' '
        jne     .done
        inc     si
        jmp     skip_blanks
.done:
        ret

; SI past the next comma; CF set when the line ends first.
skip_past_comma:
        lodsb
        cmp     al, ','
        je      .found
        test    al, al
        jnz     skip_past_comma
        dec     si
        stc
        ret
.found:
        clc
        ret

; DEVINFO=KIND,VALUE,PATH: the path after the second comma; COUNTRY=
; VALUE,PATH after the first.
name_devinfo:
        call    skip_past_comma
        jc      name_none
name_country:
        call    skip_past_comma
        jc      name_none
; A path up to the next blank; a drive letter names the boot volume, and
; a path without a leading backslash starts from its root.
name_path:
        call    skip_blanks
        call    path_begin
        cmp     byte [si], 0
        je      name_none
        cmp     byte [si + 1], ':'
        jne     .no_drive
        inc     si
        inc     si
.no_drive:
        cmp     byte [si], '\'
        je      .rooted
        mov     al, '\'
        call    path_put
.rooted:
        xor     bl, bl
        call    path_append_run
        jmp     add_composed
name_none:
        ret

; BASEDEV=NAME: the run puts base devices into \ZAV.
name_base_device:
        call    skip_blanks
        call    path_begin
        push    si
        mov     si, base_device_dir
        call    path_append_text
        pop     si
        xor     bl, bl
        call    path_append_run
        jcxz    name_none
        jmp     add_composed

; SET VIO_X=DEVICE(A,B): each library of the list, from \ZAV\DLL.
name_libraries:
        lodsb
        test    al, al
        jz      name_none
        cmp     al, '('
        jne     name_libraries
.next_name:
        call    skip_blanks
        call    path_begin
        push    si
        mov     si, library_dir
        call    path_append_text
        pop     si
        mov     bl, 1
        call    path_append_run
        jcxz    .after_name
        push    si
        mov     si, library_extension
        call    path_append_text
        pop     si
        call    add_composed
.after_name:
        call    skip_blanks
        lodsb
        cmp     al, ','
        je      .next_name
        ret

; The path being composed: DI is where its next character goes.
path_begin:
        mov     di, path_buffer
        mov     byte [path_too_long], 0
        ret

; AL onto the path, when it has room; else the path counts as too long.
path_put:
        cmp     di, path_buffer + PATH_BYTES - 1
        jae     .full
        stosb
        ret
.full:
        mov     byte [path_too_long], 1
        ret

; The NUL-ended text at SI onto the path.
path_append_text:
        lodsb
        test    al, al
        jz      .done
        call    path_put
        jmp     path_append_text
.done:
        ret

; The characters at SI up to a blank or the line's end, and with BL set
; also up to a comma or a closing parenthesis, upper-cased onto the path.
; CX: how many.
path_append_run:
        xor     cx, cx
.next:
        mov     al, [si]
        test    al, al
        jz      .done
        cmp     al, ' '
        je      .done
        test    bl, bl
        jz      .take
        cmp     al, ','
        je      .done
        cmp     al, ')'
        je      .done
.take:
        inc     si
        call    upper_al
        call    path_put
        inc     cx
        jmp     .next
.done:
        ret

; Ends the composed path and adds it with the line's number, unless it is
; the bare root. Keeps SI.
add_composed:
        mov     byte [di], 0
        cmp     di, path_buffer + 1
        jbe     .done
        push    si
        push    dx
        mov     si, path_buffer
        mov     dx, [line_number]
        call    add_name
        pop     dx
        pop     si
.done:
        ret

; Adds the path at SI, named in line DX, to the table; a path named before
; keeps its first line and counts once. Keeps every register.
add_name:
        pusha
        mov     bx, names
        mov     cx, [name_count]
        jcxz    .new
.compare:
        push    si
        mov     di, bx
.same:
        lodsb
        scasb
        jne     .differs
        test    al, al
        jnz     .same
        pop     si
        jmp     .done
.differs:
        pop     si
        add     bx, ENTRY_BYTES
        loop    .compare
.new:
        cmp     word [name_count], MAX_NAMES
        jae     .overflow
        mov     di, bx
.copy:
        lodsb
        stosb
        test    al, al
        jnz     .copy
        mov     [bx + ENTRY_LINE], dx
        ; A path that did not fit names no file there can be.
        mov     al, STATUS_UNCHECKED
        cmp     byte [path_too_long], 0
        je      .status
        mov     al, STATUS_MISSING
.status:
        mov     [bx + ENTRY_STATUS], al
        inc     word [name_count]
        jmp     .done
.overflow:
        mov     byte [names_overflow], 1
.done:
        popa
        ret

; ---------------------------------------------------------------- checks

; Judges every named file; counts the missing and the damaged ones. CF set
; when the disk fails.
check_names:
        mov     bx, names
        mov     cx, [name_count]
        jcxz    .done
.entry:
        cmp     byte [bx + ENTRY_STATUS], STATUS_UNCHECKED
        jne     .judged
        mov     si, bx
        call    check_path
        jc      .failed
        mov     [bx + ENTRY_STATUS], al
.judged:
        mov     al, [bx + ENTRY_STATUS]
        cmp     al, STATUS_MISSING
        jne     .not_missing
        inc     word [missing_count]
.not_missing:
        cmp     al, STATUS_DAMAGED
        jne     .next
        inc     word [damaged_count]
.next:
        add     bx, ENTRY_BYTES
        loop    .entry
.done:
        clc
.failed:
        ret

; The status of the file at path SI ("\ZAV\DLL\X.DLL") in AL: missing
; unless every directory on the way and the file's own entry are there.
; CF set when the disk fails. Keeps every register but AL.
check_path:
        push    bx
        push    cx
        push    dx
        push    si
        push    di
        mov     word [dir_cluster], 0   ; the root
.component:
        lodsb
        cmp     al, '\'
        jne     .missing
        call    name_to_83
        jc      .missing
        push    si
        mov     ax, [dir_cluster]
        mov     si, name_83
        call    find_entry
        pop     si
        jc      .not_found
        cmp     byte [si], 0
        je      .last
        test    byte [found_attributes], 0x10
        jz      .missing
        mov     ax, [file_cluster]      ; 0 in a ".." entry: the root
        mov     [dir_cluster], ax
        jmp     .component
.last:
        test    byte [found_attributes], 0x10
        jnz     .missing
        call    check_chain
        jmp     .done
.not_found:
        jnz     .done                   ; ZF clear: a read error, CF set
.missing:
        mov     al, STATUS_MISSING
        clc
.done:
        pop     di
        pop     si
        pop     dx
        pop     cx
        pop     bx
        ret

; The path component at SI as a blank-padded 8.3 name in name_83; SI stops
; at the backslash or NUL after it. CF set when it is no 8.3 name.
name_to_83:
        push    cx
        push    di
        mov     di, name_83
        mov     cx, 11
        mov     al, ' '
        rep     stosb
        mov     di, name_83
        mov     cx, 8
.base:
        lodsb
        cmp     al, '.'
        je      .extension
        call    component_end
        je      .ended
        jcxz    .bad
        stosb
        dec     cx
        jmp     .base
.extension:
        cmp     di, name_83             ; no base name
        je      .bad
        mov     di, name_83 + 8
        mov     cx, 3
.extension_byte:
        lodsb
        call    component_end
        je      .ended
        cmp     al, '.'
        je      .bad
        jcxz    .bad
        stosb
        dec     cx
        jmp     .extension_byte
.ended:
        dec     si
        cmp     byte [name_83], ' '
        je      .bad
        clc
        jmp     .done
.bad:
        stc
.done:
        pop     di
        pop     cx
        ret

; ZF set when AL ends a path component.
component_end:
        cmp     al, '\'
        je      .done
        test    al, al
.done:
        ret

; Present when the chain of file_cluster is exactly as long as file_size
; needs and ends in an end mark; else damaged. Status in AL, CF set when
; the disk fails.
check_chain:
        movzx   ecx, byte [sectors_per_cluster]
        shl     ecx, 9
        mov     eax, [file_size]
        xor     edx, edx
        div     ecx
        neg     edx                     ; CF set: a part of a cluster more
        adc     eax, 0
        movzx   ecx, word [cluster_count]
        cmp     eax, ecx
        ja      .damaged                ; more clusters than the volume has
        mov     cx, ax
        mov     ax, [file_cluster]
        jcxz    .empty
.walk:
        call    check_cluster
        jc      .damaged
        call    fat_next
        jc      .failed
        loop    .walk
        mov     dx, 0xFFF8
        cmp     byte [is_fat12], 0
        je      .end_mark
        mov     dx, 0x0FF8
.end_mark:
        cmp     ax, dx
        jb      .damaged
        jmp     .present
.empty:
        test    ax, ax
        jnz     .damaged
.present:
        mov     al, STATUS_PRESENT
        clc
        ret
.damaged:
        mov     al, STATUS_DAMAGED
        clc
.failed:
        ret

; ---------------------------------------------------------------- report

; COM1 gets the whole verdict: each missing or damaged file, the summary,
; the halt line.
report_to_serial:
        mov     byte [to_screen], 0
        mov     byte [to_serial], 1
        mov     cx, 0xFFFF
        call    list_problems
        call    put_summary
        mov     si, text_end
        call    put_line
        ret

; The screen drawn anew: the banner, as much of CONFIG.SYS as the files
; leave room for, the files (the first ones and a count of the rest when
; they are too many), the summary and the halt line.
draw_final_screen:
        mov     byte [to_serial], 0
        mov     byte [to_screen], 1
        mov     ax, 0x0003              ; 80 x 25 text, cleared
        int     0x10
        mov     byte [screen_column], 0
        mov     si, text_banner
        call    put_line

        mov     ax, [missing_count]
        add     ax, [damaged_count]
        mov     bx, BODY_ROWS
        cmp     ax, bx
        jbe     .files_fit
        mov     ax, bx
.files_fit:
        sub     bx, ax                  ; rows left for CONFIG.SYS
        mov     cx, [config_lines]
        xor     dx, dx                  ; its lines left out
        cmp     cx, bx
        jbe     .replay
        test    bx, bx
        jz      .files
        dec     bx                      ; a row for the rest's count
        mov     dx, cx
        sub     dx, bx
        mov     cx, bx
.replay:
        mov     [replay_limit], cx
        jcxz    .config_shown
        call    replay_config
.config_shown:
        test    dx, dx
        jz      .files
        mov     si, text_more
        call    put_text
        mov     ax, dx
        call    put_number
        mov     si, text_more_lines
        call    put_line

.files:
        mov     ax, [missing_count]
        add     ax, [damaged_count]
        mov     cx, ax
        cmp     ax, BODY_ROWS
        jbe     .list
        mov     cx, BODY_ROWS - 1
.list:
        call    list_problems
        sub     ax, cx
        jz      .summary
        mov     si, text_more
        call    put_text
        call    put_number
        mov     si, text_more_files
        call    put_line
.summary:
        call    put_summary
        mov     si, text_end
        call    put_line
        ret

; CONFIG.SYS once more, on the screen alone, up to replay_limit lines.
; Keeps every register.
replay_config:
        pushad
        mov     byte [replaying], 1
        call    find_config
        jc      .done
        call    show_file
.done:
        mov     byte [to_screen], 1
        mov     byte [replaying], 0
        popad
        ret

; The missing and damaged files, at most CX of them, one line each.
list_problems:
        pusha
        mov     bx, names
        mov     dx, [name_count]
.entry:
        test    dx, dx
        jz      .done
        jcxz    .done
        cmp     byte [bx + ENTRY_STATUS], STATUS_PRESENT
        je      .next
        call    put_problem
        dec     cx
.next:
        add     bx, ENTRY_BYTES
        dec     dx
        jmp     .entry
.done:
        popa
        ret

; "ZAVLDR: missing \ZAV\X.SYS (line 24)" for the entry at BX.
put_problem:
        push    ax
        push    si
        mov     si, text_missing
        cmp     byte [bx + ENTRY_STATUS], STATUS_DAMAGED
        jne     .kind
        mov     si, text_damaged_file
.kind:
        call    put_text
        mov     si, bx
        call    put_text
        mov     ax, [bx + ENTRY_LINE]
        test    ax, ax
        jz      .end
        mov     si, text_line
        call    put_text
        call    put_number
        mov     al, ')'
        call    put_char
.end:
        call    put_line_end
        pop     si
        pop     ax
        ret

; "ZAVLDR: 31 files named, all present", or how many are missing and
; how many damaged.
put_summary:
        pusha
        mov     si, text_loader
        call    put_text
        mov     ax, [name_count]
        call    put_number
        mov     si, text_files_named
        call    put_text
        mov     ax, [missing_count]
        mov     dx, [damaged_count]
        mov     bx, ax
        or      bx, dx
        jnz     .some
        mov     si, text_all_present
        call    put_text
        jmp     .end
.some:
        test    ax, ax
        jz      .damaged
        call    put_number
        mov     si, text_missing_count
        call    put_text
        test    dx, dx
        jz      .end
        mov     si, text_comma
        call    put_text
.damaged:
        mov     ax, dx
        call    put_number
        mov     si, text_damaged_count
        call    put_text
.end:
        call    put_line_end
        popa
        ret

; ---------------------------------------------------------------- disk

; Copies the parameter block from the boot record at 0000:7C00 and checks
; that it describes a FAT volume this loader can read. CF set when not.
take_parameter_block:
        push    ds
        xor     ax, ax
        mov     ds, ax
        mov     si, 0x7C00
        mov     di, boot_sector
        mov     cx, 512 / 2
        rep     movsw
        pop     ds
        cmp     word [boot_sector + 510], 0xAA55
        jne     .bad
        cmp     word [bytes_per_sector], 512
        jne     .bad
        mov     al, [sectors_per_cluster]
        test    al, al
        jz      .bad
        mov     ah, al
        dec     ah
        test    al, ah                  ; a power of two
        jnz     .bad
        cmp     byte [fat_count], 0
        je      .bad
        cmp     word [reserved_sectors], 0
        je      .bad
        cmp     word [sectors_per_fat], 0
        je      .bad
        cmp     word [root_entries], 0
        je      .bad
        clc
        ret
.bad:
        stc
        ret

; A hard disk is read by block number where the BIOS offers it; else with
; the BIOS's geometry, which follows its translation of the disk.
learn_geometry:
        mov     byte [use_packets], 0
        mov     dl, [drive]
        test    dl, dl
        jns     .done                   ; a diskette: its parameter block
        mov     ah, 0x41
        mov     bx, 0x55AA
        int     0x13
        jc      .no_packets
        cmp     bx, 0xAA55
        jne     .no_packets
        test    cl, 1
        jz      .no_packets
        mov     byte [use_packets], 1
        ret
.no_packets:
        mov     ah, 0x08
        mov     dl, [drive]
        push    es
        int     0x13
        pop     es
        jc      .done
        and     cx, 0x3F
        jz      .done
        mov     [sectors_per_track], cx
        movzx   dx, dh
        inc     dx
        mov     [head_count], dx
.done:
        ret

; Where the root directory and the clusters start; FAT12 or FAT16 by the
; number of clusters. CF set for a volume of neither kind.
compute_layout:
        movzx   eax, byte [fat_count]
        movzx   ecx, word [sectors_per_fat]
        mul     ecx
        movzx   ecx, word [reserved_sectors]
        add     eax, ecx
        mov     [root_start], eax
        movzx   ecx, word [root_entries]
        add     ecx, 15
        shr     ecx, 4
        mov     [root_sectors], cx
        add     eax, ecx
        mov     [data_start], eax
        movzx   edx, word [total_sectors16]
        test    dx, dx
        jnz     .have_total
        mov     edx, [total_sectors32]
.have_total:
        sub     edx, eax
        jbe     .bad
        xchg    eax, edx
        movzx   ecx, byte [sectors_per_cluster]
        xor     edx, edx
        div     ecx
        cmp     eax, 65525
        jae     .bad                    ; FAT32 size
        test    eax, eax
        jz      .bad
        mov     [cluster_count], ax
        cmp     ax, 4085
        setb    [is_fat12]
        mov     dword [fat_cached], -1
        clc
        ret
.bad:
        stc
        ret

; Reads volume sector EAX into DS:BX. CF set when the disk fails.
; Keeps every register.
read_sector:
        pushad
        add     eax, [hidden_sectors]
        mov     di, READ_TRIES
.try:
        pushad
        cmp     byte [use_packets], 0
        je      .chs
        mov     [packet_sector], eax
        mov     [packet_offset], bx
        mov     [packet_segment], ds
        mov     si, packet
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jmp     .done
.chs:
        xor     edx, edx
        movzx   ecx, word [sectors_per_track]
        jecxz   .unreachable
        div     ecx                     ; eax = track, dx = sector - 1
        inc     dx
        push    dx
        xor     edx, edx
        movzx   ecx, word [head_count]
        jecxz   .unreachable_popped
        div     ecx                     ; eax = cylinder, dx = head
        pop     cx                      ; cl = sector
        cmp     eax, 1023
        ja      .unreachable
        mov     ch, al
        shl     ah, 6
        or      cl, ah
        mov     dh, dl
        mov     dl, [drive]
        push    es
        push    ds
        pop     es
        mov     ax, 0x0201
        int     0x13
        pop     es
        jmp     .done
.unreachable_popped:
        pop     cx
.unreachable:
        stc
.done:
        popad
        jnc     .ok
        push    ax
        push    dx
        xor     ax, ax                  ; reset the drive before the next try
        mov     dl, [drive]
        int     0x13
        pop     dx
        pop     ax
        dec     di
        jnz     .try
        stc
.ok:
        popad
        ret

; The FAT entry of cluster AX into AX. CF set when the FAT cannot be read.
fat_next:
        push    ebx
        push    ecx
        push    edx
        movzx   edx, ax                 ; the cluster
        mov     eax, edx
        cmp     byte [is_fat12], 0
        je      .fat16
        shr     eax, 1
        add     eax, edx                ; 1.5 bytes an entry
        jmp     .offset
.fat16:
        add     eax, eax                ; 2 bytes an entry
.offset:
        mov     ecx, eax
        and     cx, 511
        shr     eax, 9
        movzx   ebx, word [reserved_sectors]
        add     eax, ebx
        ; Two sectors, so that a FAT12 entry across their border is whole.
        cmp     eax, [fat_cached]
        je      .cached
        mov     dword [fat_cached], -1
        mov     bx, fat_buffer
        call    read_sector
        jc      .done
        inc     eax
        add     bx, 512
        call    read_sector
        jc      .done
        dec     eax
        mov     [fat_cached], eax
.cached:
        mov     bx, cx
        mov     ax, [fat_buffer + bx]
        cmp     byte [is_fat12], 0
        je      .ok
        test    dl, 1
        jz      .even
        shr     ax, 4
.even:
        and     ax, 0x0FFF
.ok:
        clc
.done:
        pop     edx
        pop     ecx
        pop     ebx
        ret

; CF clear when cluster AX is one of the volume's.
check_cluster:
        push    ax
        sub     ax, 2
        jb      .bad
        cmp     ax, [cluster_count]
        jae     .bad
        pop     ax
        clc
        ret
.bad:
        pop     ax
        stc
        ret

; The root's CONFIG.SYS, as find_entry finds it; a directory of that name
; does not count.
find_config:
        xor     ax, ax
        mov     si, config_name
        call    find_entry
        jc      .done
        test    byte [found_attributes], 0x10
        jz      .done
        cmp     ax, ax                  ; ZF set: not there
        stc
.done:
        ret

; Finds the entry whose 8.3 name (11 bytes, blank-padded) is at SI in the
; directory whose first cluster is AX (0: the root); its attributes, first
; cluster and size go to found_attributes, file_cluster and file_size. CF
; clear when found; else CF set with ZF set when the name is not there, ZF
; clear when the directory could not be read. Keeps every register.
find_entry:
        pushad
        test    ax, ax
        jnz     .subdirectory
        mov     eax, [root_start]
        mov     cx, [root_sectors]
.root_sector:
        call    search_sector
        cmp     bl, SEARCH_ON
        jne     .result
        inc     eax
        loop    .root_sector
        jmp     .not_found
.subdirectory:
        mov     cx, [cluster_count]     ; no chain is longer
.cluster:
        call    check_cluster
        jc      .not_found
        push    ax
        push    cx
        movzx   eax, ax
        sub     eax, 2
        movzx   ecx, byte [sectors_per_cluster]
        mul     ecx
        add     eax, [data_start]
.cluster_sector:
        call    search_sector
        cmp     bl, SEARCH_ON
        jne     .result_popped
        inc     eax
        loop    .cluster_sector
        pop     cx
        pop     ax
        call    fat_next
        jc      .read_error
        loop    .cluster
        jmp     .not_found
.result_popped:
        pop     cx
        pop     ax
.result:
        cmp     bl, SEARCH_FOUND
        je      .found
        cmp     bl, SEARCH_END
        je      .not_found
.read_error:
        popad
        test    sp, sp                  ; ZF clear
        stc
        ret
.not_found:
        popad
        cmp     sp, sp                  ; ZF set
        stc
        ret
.found:
        popad
        clc
        ret

; Searches directory sector EAX for the name at SI; BL says how it went
; (SEARCH_ON: not in this sector, look on). Keeps every other register.
search_sector:
        push    eax
        push    cx
        push    di
        mov     bx, sector_buffer
        call    read_sector
        mov     bl, SEARCH_ERROR
        jc      .done
        mov     di, sector_buffer
.entry:
        mov     bl, SEARCH_END
        cmp     byte [di], 0            ; no entry beyond this one
        je      .done
        cmp     byte [di], 0xE5         ; a deleted entry
        je      .skip
        test    byte [di + 11], 0x08    ; the volume label, a long-name piece
        jnz     .skip
        push    si
        push    di
        mov     cx, 11
        repe    cmpsb
        pop     di
        pop     si
        je      .found
.skip:
        add     di, 32
        cmp     di, sector_buffer + 512
        jb      .entry
        mov     bl, SEARCH_ON
        jmp     .done
.found:
        mov     al, [di + 11]
        mov     [found_attributes], al
        mov     ax, [di + 0x1A]
        mov     [file_cluster], ax
        mov     eax, [di + 0x1C]
        mov     [file_size], eax
        mov     bl, SEARCH_FOUND
.done:
        pop     di
        pop     cx
        pop     eax
        ret

; Shows the file found by find_entry as lines of text, up to its size or
; a 0x1A byte, counting its lines from 1. CF clear when shown; else CF set with ZF set for a broken
; cluster chain, ZF clear for a read error.
show_file:
        mov     byte [line_open], 0
        mov     word [line_length], 0
        mov     word [line_number], 1
        mov     ax, [file_cluster]
        mov     cx, [cluster_count]     ; no chain is longer
        cmp     dword [file_size], 0
        je      .end
.cluster:
        call    check_cluster
        jc      .damaged
        push    ax
        push    cx
        movzx   eax, ax
        sub     eax, 2
        movzx   ecx, byte [sectors_per_cluster]
        mul     ecx
        add     eax, [data_start]
.sector:
        mov     bx, sector_buffer
        call    read_sector
        jc      .read_error_popped
        inc     eax
        call    show_sector
        jc      .end_popped             ; end of file
        loop    .sector
        pop     cx
        pop     ax
        call    fat_next
        jc      .read_error
        loop    .cluster
.damaged:
        xor     ax, ax                  ; ZF set
        stc
        ret
.read_error_popped:
        pop     cx
        pop     ax
.read_error:
        or      ax, 1                   ; ZF clear
        stc
        ret
.end_popped:
        pop     cx
        pop     ax
.end:
        call    close_line              ; the last line may lack its line end
        clc
        ret

; Shows what is left of the file in sector_buffer (at most 512 bytes).
; CF set when the file has ended.
show_sector:
        push    ax
        push    cx
        push    si
        mov     si, sector_buffer
        mov     cx, 512
.byte:
        lodsb
        cmp     al, 0x1A                ; the end of a text file
        je      .ended
        call    put_text_byte
        dec     dword [file_size]
        jz      .ended
        loop    .byte
        clc
        jmp     .done
.ended:
        stc
.done:
        pop     si
        pop     cx
        pop     ax
        ret

; ---------------------------------------------------------------- data

text_banner     db "ZAV V2 loader", 0
text_end        db "ZAVLDR: end of CONFIG.SYS, system halted", 0
text_no_config  db "ZAVLDR: no CONFIG.SYS on the boot volume", 0
text_damaged    db "ZAVLDR: CONFIG.SYS is damaged", 0
text_too_many   db "ZAVLDR: CONFIG.SYS names too many files", 0
text_read_error db "ZAVLDR: disk read error", 0
text_not_fat    db "ZAVLDR: the boot volume is not FAT12 or FAT16", 0
text_loader     db "ZAVLDR: ", 0
text_missing    db "ZAVLDR: missing ", 0
text_damaged_file db "ZAVLDR: damaged ", 0
text_line       db " (line ", 0
text_files_named db " files named, ", 0
text_all_present db "all present", 0
text_missing_count db " missing", 0
text_damaged_count db " damaged", 0
text_comma      db ", ", 0
text_more       db "... and ", 0
text_more_files db " more", 0
text_more_lines db " more lines of CONFIG.SYS", 0
config_name     db "CONFIG  SYS"
qemu_signature  db "QEMU"
kernel_path     db "\ZAVKRNL", 0
messages_path   db "\ZAVLDR.MSG", 0
base_device_dir db "\ZAV\", 0
library_dir     db "\ZAV\DLL\", 0
library_extension db ".DLL", 0

keyword_device  db "DEVICE=", 0
keyword_ifs     db "IFS=", 0
keyword_protshell db "PROTSHELL=", 0
keyword_runvantrel db "SET RUNVANTREL=", 0
keyword_zav_shell db "SET ZAV_SHELL=", 0
keyword_user_ini db "SET USER_INI=", 0
keyword_system_ini db "SET SYSTEM_INI=", 0
keyword_devinfo db "DEVINFO=", 0
keyword_country db "COUNTRY=", 0
keyword_basedev db "BASEDEV=", 0
keyword_vio     db "SET VIO_", 0

drive           db 0
use_packets     db 0
is_fat12        db 0
serial_dead     db 0
to_screen       db 1
to_serial       db 1
screen_column   db 0
line_open       db 0
replaying       db 0
names_overflow  db 0
path_too_long   db 0
found_attributes db 0
name_83         times 11 db ' '

        align   4
packet          db 16, 0
                dw 1
packet_offset   dw 0
packet_segment  dw 0
packet_sector   dd 0, 0

root_start      dd 0
data_start      dd 0
fat_cached      dd 0
file_size       dd 0
root_sectors    dw 0
cluster_count   dw 0
file_cluster    dw 0
dir_cluster     dw 0
line_length     dw 0
line_number     dw 0
config_lines    dw 0
replay_limit    dw 0
name_count      dw 0
missing_count   dw 0
damaged_count   dw 0

; Buffers follow the file in memory, on 512-byte boundaries so that no
; transfer crosses a 64 KiB boundary: a directory or file sector, two FAT
; sectors, and the boot record as it was at 0000:7C00; then the line being
; scanned, the path being composed and the table of named files.
BUFFERS         equ ($ - $$ + 511) & ~511
sector_buffer   equ BUFFERS
fat_buffer      equ BUFFERS + 512
boot_sector     equ BUFFERS + 1536
line_buffer     equ BUFFERS + 2048
path_buffer     equ line_buffer + LINE_BYTES + 1
names           equ path_buffer + PATH_BYTES
NAMES_END       equ names + MAX_NAMES * ENTRY_BYTES

; The fields of the parameter block that the loader reads.
bytes_per_sector        equ boot_sector + 0x0B
sectors_per_cluster     equ boot_sector + 0x0D
reserved_sectors        equ boot_sector + 0x0E
fat_count               equ boot_sector + 0x10
root_entries            equ boot_sector + 0x11
total_sectors16         equ boot_sector + 0x13
sectors_per_fat         equ boot_sector + 0x16
sectors_per_track       equ boot_sector + 0x18
head_count              equ boot_sector + 0x1A
hidden_sectors          equ boot_sector + 0x1C
total_sectors32         equ boot_sector + 0x20

; The boot record loads at most 64 KiB, and the buffers share the segment.
%if NAMES_END > 0x10000
  %error "ZAVLDR and its buffers outgrow their 64 KiB segment"
%endif
