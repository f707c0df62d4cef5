// The system files a boot system is made of, by type, installation source,
// target kind and machine class.
#pragma once

void copy_profile_and_codepage_files();
void query_firmware_info();
void copy_boot_and_system_files();
void copy_machine_class_drivers();
void copy_library_set();
