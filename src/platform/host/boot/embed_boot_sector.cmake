# Writes the assembled boot record (INPUT) as the C++ array NAME (OUTPUT), after
# checking what the FAT engine relies on: 512 bytes, a short jump over the
# parameter block (a volume's record: not the master boot record, RECORD
# mbr, which has no parameter block), the 0x55 0xAA signature.
file(SIZE "${INPUT}" size)
if(NOT size EQUAL 512)
  message(FATAL_ERROR "${INPUT}: the boot record is ${size} bytes, not 512")
endif()
file(READ "${INPUT}" hex HEX)
string(SUBSTRING "${hex}" 0 4 jump)
string(SUBSTRING "${hex}" 1020 4 signature)
if(NOT RECORD STREQUAL "mbr" AND NOT jump STREQUAL "eb3c")
  message(FATAL_ERROR "${INPUT}: the boot record does not start with a short jump to offset 62")
endif()
if(NOT signature STREQUAL "55aa")
  message(FATAL_ERROR "${INPUT}: the boot record lacks the 0x55 0xAA signature")
endif()

get_filename_component(input_name "${INPUT}" NAME)
set(lines "")
foreach(offset RANGE 0 1023 32)
  string(SUBSTRING "${hex}" ${offset} 32 row)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " row "${row}")
  string(STRIP "${row}" row)
  string(APPEND lines "    ${row}\n")
endforeach()

file(WRITE "${OUTPUT}.new"
"// Made at build time from ${input_name} by embed_boot_sector.cmake.
#include \"platform/host/boot/boot_sector_bytes.h\"

namespace zavhost {
const std::uint8_t ${NAME}[boot_sector_size] = {
${lines}};
}  // namespace zavhost
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
