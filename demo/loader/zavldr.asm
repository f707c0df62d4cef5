; ZAVLDR, the demo system's loader. The boot record loads it at 1000:0000
; and jumps to it with the boot drive in DL, leaving its own sector (the
; volume's boot parameter block) at 0000:7C00. It shows who it is, then the
; lines of \CONFIG.SYS of the volume it came from, on the screen and on the
; first serial port, and ends: through QEMU's isa-debug-exit device where
; there is one (port 0xF4), else by halting.

        cpu     386
        bits    16
        org     0

COM1            equ 0x3F8
DEBUG_EXIT_PORT equ 0xF4
; QEMU exits with (value << 1) | 1: 33 when CONFIG.SYS was shown, 35 when not.
EXIT_SHOWN      equ 0x10
EXIT_FAILED     equ 0x11

SERIAL_WAIT     equ 0xFFFF          ; status reads before a port counts as dead
READ_TRIES      equ 3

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

        mov     si, config_name
        call    find_root_entry
        jc      find_failed
        call    show_file
        jc      show_failed
        mov     si, text_end
        call    put_line
        mov     al, EXIT_SHOWN
        jmp     finish

find_failed:
        jnz     read_failed             ; ZF clear: the search could not read
        mov     si, text_no_config
        jmp     fail
show_failed:
        jnz     read_failed
        mov     si, text_damaged
        jmp     fail
read_failed:
        mov     si, text_read_error
        jmp     fail
not_fat:
        mov     si, text_not_fat
fail:
        call    close_line
        call    put_line
        mov     al, EXIT_FAILED
finish:
        out     DEBUG_EXIT_PORT, al
halt:
        cli
        hlt
        jmp     halt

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

; AL to the screen and the serial port. Keeps every register.
put_char:
        pusha
        mov     ah, 0x0E
        mov     bx, 0x0007
        push    ax
        int     0x10
        pop     ax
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

; The NUL-ended text at SI, then a line end.
put_line:
        push    ax
        push    si
.next:
        lodsb
        test    al, al
        jz      .end
        call    put_char
        jmp     .next
.end:
        call    put_line_end
        pop     si
        pop     ax
        ret

put_line_end:
        push    ax
        mov     al, 13
        call    put_char
        mov     al, 10
        call    put_char
        pop     ax
        ret

; Ends a line of the file that is still open.
close_line:
        cmp     byte [line_open], 0
        je      .done
        call    put_line_end
        mov     byte [line_open], 0
.done:
        ret

; One byte of a text file: a CR LF pair (or a lone LF) is one line end,
; another control byte shows as a dot, so nothing moves the cursor about.
put_text_byte:
        cmp     al, 13
        je      .skip
        cmp     al, 10
        je      .line_end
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
.skip:
        ret
.line_end:
        call    put_line_end
        mov     byte [line_open], 0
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

; Finds the file whose 8.3 name (11 bytes, blank-padded) is at SI in the
; root directory; its first cluster and size go to file_cluster and
; file_size. CF clear when found; else CF set with ZF set when the name is
; not there, ZF clear when the directory could not be read.
find_root_entry:
        mov     eax, [root_start]
        mov     dx, [root_entries]      ; at most this many entries
        mov     cx, [root_sectors]
.sector:
        mov     bx, sector_buffer
        call    read_sector
        jc      .read_error
        inc     eax
        mov     di, sector_buffer
.entry:
        cmp     byte [di], 0            ; no entry beyond this one
        je      .not_found
        push    cx
        push    si
        push    di
        mov     cx, 11
        repe    cmpsb
        pop     di
        pop     si
        pop     cx
        jne     .skip
        test    byte [di + 11], 0x18    ; a directory or the volume label
        jz      .found
.skip:
        dec     dx
        jz      .not_found
        add     di, 32
        cmp     di, sector_buffer + 512
        jb      .entry
        loop    .sector
.not_found:
        xor     ax, ax                  ; ZF set
        stc
        ret
.read_error:
        or      ax, 1                   ; ZF clear
        stc
        ret
.found:
        mov     ax, [di + 0x1A]
        mov     [file_cluster], ax
        mov     eax, [di + 0x1C]
        mov     [file_size], eax
        clc
        ret

; Shows the file found by find_root_entry as lines of text, up to its size
; or a 0x1A byte. CF clear when shown; else CF set with ZF set for a broken
; cluster chain, ZF clear for a read error.
show_file:
        mov     byte [line_open], 0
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
text_read_error db "ZAVLDR: disk read error", 0
text_not_fat    db "ZAVLDR: the boot volume is not FAT12 or FAT16", 0
config_name     db "CONFIG  SYS"

drive           db 0
use_packets     db 0
is_fat12        db 0
serial_dead     db 0
line_open       db 0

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

; Buffers follow the file in memory, on 512-byte boundaries so that no
; transfer crosses a 64 KiB boundary: a directory or file sector, two FAT
; sectors, and the boot record as it was at 0000:7C00.
BUFFERS         equ ($ - $$ + 511) & ~511
sector_buffer   equ BUFFERS
fat_buffer      equ BUFFERS + 512
boot_sector     equ BUFFERS + 1536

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
%if boot_sector + 512 > 0x10000
  %error "ZAVLDR and its buffers outgrow their 64 KiB segment"
%endif
