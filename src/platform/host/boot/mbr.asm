; The ZAV master boot record: the code of a partitioned disk's first sector.
; It moves itself out of the way to 0000:0600, finds the active partition,
; loads that partition's first sector to 0000:7C00 and starts it as a PC's
; does: DL the boot drive, DS:SI the partition's entry in the table. What
; goes wrong is said on the screen and on COM1, which it sets up first.
; Only the first 440 bytes are the code's: the disk signature, the table
; and the 0x55 0xAA are the disk's own, and zavimg mbr keeps them.

        cpu     386
        bits    16
        org     0x0600

RELOCATED       equ 0x0600
TABLE           equ RELOCATED + 446
BOOT_SECTOR     equ 0x7C00
CODE_BYTES      equ 440

start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, BOOT_SECTOR
        sti
        cld
        ; The partition's boot sector goes where this one was loaded.
        mov     si, BOOT_SECTOR
        mov     di, RELOCATED
        mov     cx, 256
        rep     movsw
        jmp     0:relocated

relocated:
        mov     [drive], dl
        ; COM1 at 9600 baud, 8 data bits, no parity, one stop bit.
        mov     ax, 0x00E3
        xor     dx, dx
        int     0x14

        mov     si, TABLE
        mov     cx, 4
find_active:
        cmp     byte [si], 0x80
        je      found
        add     si, 16
        loop    find_active
        mov     si, no_active
        jmp     fail

found:
        mov     [entry], si
        ; By LBA where the BIOS has the extensions, else by the entry's CHS.
        mov     ah, 0x41
        mov     bx, 0x55AA
        mov     dl, [drive]
        int     0x13
        jc      by_chs
        cmp     bx, 0xAA55
        jne     by_chs
        test    cl, 1
        jz      by_chs
        mov     eax, [si + 8]
        mov     [packet_lba], eax
        mov     si, packet
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jnc     loaded
by_chs:
        mov     si, [entry]
        mov     dh, [si + 1]
        mov     cx, [si + 2]
        mov     bx, BOOT_SECTOR
        mov     ax, 0x0201
        mov     dl, [drive]
        int     0x13
        jc      read_failed
loaded:
        ; A partition without a boot record would run whatever it holds.
        cmp     word [BOOT_SECTOR + 510], 0xAA55
        jne     no_record
        mov     si, [entry]
        mov     dl, [drive]
        jmp     0:BOOT_SECTOR

no_record:
        mov     si, not_bootable
        jmp     fail
read_failed:
        mov     si, read_error
fail:
        lodsb
        test    al, al
        jz      halt
        push    si
        push    ax
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        pop     ax
        mov     ah, 0x01
        xor     dx, dx
        int     0x14
        pop     si
        jmp     fail
halt:
        hlt
        jmp     halt

no_active       db      "ZAV MBR: no active partition", 13, 10, 0
read_error      db      "ZAV MBR: read error", 13, 10, 0
not_bootable    db      "ZAV MBR: the active partition holds no boot record", 13, 10, 0

packet          db      16, 0
                dw      1                       ; one sector
                dw      BOOT_SECTOR, 0          ; to 0000:7C00
packet_lba      dd      0, 0

drive           db      0
entry           dw      0

%if ($ - $$) > CODE_BYTES
%error "the master boot code is longer than 440 bytes"
%endif
        times   510 - ($ - $$) db 0
        dw      0xAA55
