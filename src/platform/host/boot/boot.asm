; The ZAV boot record: starts the system from the root of a FAT12 or FAT16
; volume by loading \ZAVLDR at 1000:0000 and jumping to it with the boot
; drive in DL. 0000:7C00 still holds this sector, parameter block included,
; when the loader starts; there the drive number field is the boot drive and,
; on a hard disk, the geometry fields are the BIOS's. Sectors are 512 bytes;
; a volume on a partition starts at its hidden sectors. No data is reached
; through CS, so the code runs whether the firmware enters it as 0000:7C00
; or as 07C0:0000. Every byte of the 448 counts.
;
; Memory: the stack grows down from 0000:7C00, one directory sector or two
; FAT sectors go to 0000:7E00, the loader (at most 64 KiB) to 1000:0000.

        cpu     386
        bits    16
        org     0x7C00

LOADER_SEG      equ 0x1000
BUFFER          equ 0x7E00
READ_TRIES      equ 2

; Offsets in the parameter block, taken from BP = 0x7C00.
SEC_PER_CLUS    equ 0x0D
RESERVED_SECS   equ 0x0E
FAT_COUNT       equ 0x10
ROOT_ENTRIES    equ 0x11
TOTAL_SECS16    equ 0x13
MEDIA           equ 0x15
SECS_PER_FAT    equ 0x16
SECS_PER_TRACK  equ 0x18
HEAD_COUNT      equ 0x1A
HIDDEN_SECS     equ 0x1C
TOTAL_SECS32    equ 0x20
DRIVE_NUMBER    equ 0x24

; Working values go where the system name was: the loader has no use for it.
IS_FAT12        equ 0x03    ; byte: 1 for FAT12
CLUSTER_COUNT   equ 0x04    ; word
DATA_START      equ 0x06    ; dword: first sector of cluster 2

        jmp     short start
        nop

; A 1.44 MB diskette's parameter block; the installer keeps the volume's own.
        db      "ZAVBOOT "              ; 0x03 system name
        dw      512                     ; 0x0B bytes per sector
        db      1                       ; 0x0D sectors per cluster
        dw      1                       ; 0x0E reserved sectors
        db      2                       ; 0x10 FATs
        dw      224                     ; 0x11 root entries
        dw      2880                    ; 0x13 sectors (16 bit)
        db      0xF0                    ; 0x15 media descriptor
        dw      9                       ; 0x16 sectors per FAT
        dw      18                      ; 0x18 sectors per track
        dw      2                       ; 0x1A heads
        dd      0                       ; 0x1C hidden sectors
        dd      0                       ; 0x20 sectors (32 bit)
        db      0                       ; 0x24 drive number
        db      0                       ; 0x25
        db      0x29                    ; 0x26 extended signature
        dd      0x5A415632              ; 0x27 volume serial number
        db      "NO NAME    "           ; 0x2B volume label
        db      "FAT12   "              ; 0x36 file system type

start:
        xor     ax, ax
        mov     ds, ax
        mov     bp, 0x7C00
        mov     ss, ax                  ; no interrupt comes between these two
        mov     sp, bp
        cld

        ; DOSBox starts a fixed disk with DL=0: a diskette drive where the
        ; block says fixed disk is the BIOS's mistake, and the block's
        ; number the drive.
        mov     al, [bp + DRIVE_NUMBER]
        mov     [bp + DRIVE_NUMBER], dl
        test    dl, dl
        js      hard_disk
        cmp     byte [bp + MEDIA], 0xF8
        jne     geometry_known
        test    al, al
        jns     geometry_known
        mov     [bp + DRIVE_NUMBER], al
        xchg    ax, dx

        ; A hard disk is read with the BIOS's own geometry, which follows
        ; its translation of the disk, not the one the volume was made with.
hard_disk:
        mov     ah, 0x08
        int     0x13
        jc      geometry_known
        and     cx, 0x3F
        mov     [bp + SECS_PER_TRACK], cx
        movzx   dx, dh
        inc     dx
        mov     [bp + HEAD_COUNT], dx
geometry_known:
        push    ds                      ; INT 13h AH=08h may change ES
        pop     es

        ; Layout: reserved sectors, the FATs, the root directory, clusters.
        movzx   eax, byte [bp + FAT_COUNT]
        mul     word [bp + SECS_PER_FAT]
        add     ax, [bp + RESERVED_SECS] ; the first root directory sector
        movzx   ecx, word [bp + ROOT_ENTRIES]
        mov     dx, cx
        add     cx, 15
        shr     cx, 4
        add     ecx, eax
        mov     [bp + DATA_START], ecx

        ; Find ZAVLDR among the root entries. From here on the upper half
        ; of EAX stays clear until the first cluster's sector is computed.
next_root_sector:
        mov     bx, BUFFER
        mov     di, bx
        call    read_sector
next_entry:
        dec     dx
        js      no_loader
        mov     si, loader_name
        mov     cx, 11
        push    di
        repe    cmpsb
        pop     di
        jne     skip_entry
        test    byte [di + 11], 0x18    ; a directory or the volume label
        jz      found_loader
skip_entry:
        add     di, 32
        jns     next_entry              ; the buffer ends at 0x8000
        jmp     next_root_sector

; Reads volume sector EAX to ES:BX, or ends in disk_error; then EAX and BX
; name the next sector and the place after it. Keeps every other register.
; The BIOS keeps CX and DX when a read fails, so the try after the reset
; needs only AX again.
read_sector:
        pushad
        add     eax, [bp + HIDDEN_SECS]
        push    eax
        pop     ax
        pop     dx
        cmp     dx, [bp + SECS_PER_TRACK]
        jae     disk_error              ; track 65536 or more, or no geometry
        div     word [bp + SECS_PER_TRACK]
        inc     dx
        mov     cx, dx                  ; cl = sector
        xor     dx, dx
        cmp     [bp + HEAD_COUNT], dx
        je      disk_error
        div     word [bp + HEAD_COUNT]  ; ax = cylinder, dx = head
        cmp     ax, 1023
        ja      disk_error
        mov     dh, dl
        mov     ch, al
        shl     ah, 6
        or      cl, ah
        mov     dl, [bp + DRIVE_NUMBER]
        mov     ax, 0x0201
        int     0x13
        jnc     read_ok
        mov     ah, 0                   ; reset the drive, then once more
        int     0x13
        mov     ax, 0x0201
        int     0x13
        jc      disk_error
read_ok:
        popad
        inc     eax
        add     bh, 512 >> 8
        ret

disk_error:
        mov     si, read_error_text
        jmp     short fail
no_loader:
        mov     si, no_loader_text
; Shows the line on the screen and, through the BIOS, on the first serial
; port, which it sets up first; then stops.
fail:
        mov     ax, 0x00E3              ; 9600 baud, 8 data bits, no parity, 1 stop bit
        cwd
        int     0x14
show:
        lodsb
        push    ax
        mov     ah, 0x0E
        xor     bx, bx
        int     0x10
        pop     ax
        mov     ah, 0x01
        cwd
        int     0x14
        cmp     al, 10
        jne     show
halt:
        hlt
        jmp     halt

        ; The clusters, and with them which FAT: fewer than 4085 is FAT12.
found_loader:
        mov     ax, [bp + TOTAL_SECS16]
        test    ax, ax
        jnz     have_total
        mov     eax, [bp + TOTAL_SECS32]
have_total:
        sub     eax, [bp + DATA_START]
        movzx   ecx, byte [bp + SEC_PER_CLUS]
        jcxz    disk_error
        xor     edx, edx
        div     ecx
        mov     [bp + CLUSTER_COUNT], ax
        cmp     ax, 4085
        setb    [bp + IS_FAT12]

        cmp     word [di + 0x1E], 0     ; under 64 KiB
        jne     disk_error
        mov     si, [di + 0x1C]
        dec     si
        shr     si, 9
        inc     si                      ; si = sectors still to read
        mov     di, [di + 0x1A]         ; di = cluster
        push    LOADER_SEG
        pop     es
        xor     bx, bx
        push    es                      ; where the loader starts, for retf
        push    bx

        ; The file's sectors alone are read, so a large cluster cannot
        ; overrun the 64 KiB above the load address; and every cluster
        ; brings at least one sector, which bounds the chain.
next_cluster:
        lea     ax, [di - 2]            ; upper half of EAX clear here: FAT16 counts
                                        ; fewer than 65536 clusters
        cmp     ax, [bp + CLUSTER_COUNT]
        jae     disk_error              ; also the end of the chain
        movzx   ecx, byte [bp + SEC_PER_CLUS]
        mul     ecx
        add     eax, [bp + DATA_START]
next_cluster_sector:
        call    read_sector
        dec     si
        jz      start_loader
        loop    next_cluster_sector

        ; The next cluster from the FAT: two sectors, so a FAT12 entry that
        ; straddles them is whole.
        push    es
        push    bx
        push    ds
        pop     es
        movzx   eax, di
        mov     cl, [bp + IS_FAT12]     ; ch is clear after the loop
        shr     ax, cl
        add     ax, di                  ; byte offset: 1.5 or 2 per entry
        mov     dx, ax
        rcr     ax, 1
        shr     ax, 8
        add     ax, [bp + RESERVED_SECS]
        mov     bx, BUFFER
        call    read_sector
        call    read_sector
        and     dh, 1
        mov     bx, dx
        mov     ax, [bx + BUFFER]
        jcxz    have_cluster            ; FAT16
        test    di, cx
        jz      even_cluster
        shr     ax, 4
even_cluster:
        and     ah, 0x0F
have_cluster:
        xchg    di, ax
        pop     bx
        pop     es
        jmp     next_cluster

start_loader:
        mov     dl, [bp + DRIVE_NUMBER]
        retf

loader_name     db "ZAVLDR     "
no_loader_text  db "ZAV boot: no ZAVLDR", 13, 10
read_error_text db "ZAV boot: disk read error", 13, 10

        times   510 - ($ - $$) db 0
        dw      0xAA55
