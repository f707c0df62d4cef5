# The FAT engine on its own, for the folders that test, fuzz and measure it
# without the rest of the host (which zavhost builds into one library).
if(NOT TARGET zavfat_engine)
  file(GLOB ZAVFAT_ENGINE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/host/fat/*.cpp)
  add_library(zavfat_engine STATIC ${ZAVFAT_ENGINE_SOURCES})
  target_include_directories(zavfat_engine PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zavfat_engine PUBLIC zavboot)
endif()
