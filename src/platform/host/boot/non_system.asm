; The boot record that the formatter writes: a volume no installer has made
; a system disk starts nothing. It says so on the screen and on the first
; serial port. Under QEMU (its firmware configuration device answers) it
; ends the emulator through the isa-debug-exit device, where there is one;
; elsewhere, as on a real PC, it waits for a key and hands the boot on to
; the next device (INT 18h). Like the ZAV boot record it reaches no data
; through CS, so 0000:7C00 and 07C0:0000 entries both work, and it sets
; COM1 up itself (9600 baud, 8N1) before its first byte.

        cpu     8086
        bits    16
        org     0x7C00

DEBUG_EXIT_PORT equ 0xF4
EXIT_NOT_SYSTEM equ 0x13            ; QEMU exits with (0x13 << 1) | 1 = 39
FW_CFG_SELECT   equ 0x510
FW_CFG_DATA     equ 0x511

        jmp     short start
        nop

; The formatter writes the volume's own parameter block over this one.
        db      "ZAVHOST "              ; 0x03 system name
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
        dd      0                       ; 0x27 volume serial number
        db      "NO NAME    "           ; 0x2B volume label
        db      "FAT12   "              ; 0x36 file system type

start:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld

        ; The BIOS leaves COM1 as it found it, which may be 5 data bits.
        mov     ax, 0x00E3              ; 9600 baud, 8 data bits, no parity, 1 stop bit
        xor     dx, dx
        int     0x14
        mov     si, not_system_text
        call    show

        ; QEMU's firmware configuration device gives "QEMU" as item 0.
        mov     dx, FW_CFG_SELECT
        xor     ax, ax
        out     dx, ax
        inc     dx
        mov     si, qemu_signature
        mov     cx, 4
check_signature:
        in      al, dx
        cmp     al, [si]
        jne     real_machine
        inc     si
        loop    check_signature
        mov     al, EXIT_NOT_SYSTEM
        out     DEBUG_EXIT_PORT, al

        ; No exit device there, or no QEMU at all: a key, then the next
        ; boot device.
real_machine:
        mov     si, key_text
        call    show
        xor     ax, ax
        int     0x16
        int     0x18
halt:
        cli
        hlt
        jmp     halt

; Shows the text at SI, up to and with its LF, on the screen and through
; the BIOS on the first serial port.
show:
        lodsb
        push    ax
        mov     ah, 0x0E
        xor     bx, bx
        int     0x10
        pop     ax
        push    ax
        mov     ah, 0x01
        xor     dx, dx
        int     0x14
        pop     ax
        cmp     al, 10
        jne     show
        ret

qemu_signature  db "QEMU"
not_system_text db "ZAV boot: not a system disk", 13, 10
key_text        db "Press a key to start from the next boot device", 13, 10

        times   510 - ($ - $$) db 0
        dw      0xAA55
