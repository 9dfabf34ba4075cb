# The layering the compiler holds. Each library's headers, and only its own,
# stand in an include folder of that library's (build/include/<library>/,
# links to the sources, made when the build is configured): a library sees
# the headers of the libraries it links, and no other's, in quotes or in
# angle brackets, through a macro or a header of any extension.
#
# tamsel_headers(<library> <folder>...): the headers (*.h) of each folder,
# given relative to the calling CMake file's src/ ("." for src/ itself), as
# include paths from that folder's name down ("media/probe.h"). A folder
# adds its own files, not those of the folders below it, which may belong to
# another library.
function(tamsel_headers library)
  set(root ${PROJECT_BINARY_DIR}/include/${library})
  file(REMOVE_RECURSE ${root})
  foreach(folder IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*.h)
    cmake_path(APPEND root ${folder} OUTPUT_VARIABLE into)
    cmake_path(NORMAL_PATH into)
    file(MAKE_DIRECTORY ${into})
    foreach(header IN LISTS headers)
      cmake_path(GET header FILENAME name)
      file(CREATE_LINK ${header} ${into}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${library} PUBLIC ${root})
endfunction()

# FFmpeg belongs to tamsel_media. Its headers sit in a folder every compiler
# searches, so linking can't hide them: a stand-in for each of them, found
# first by every target, stops the compile unless the media layer asked for
# it (TAMSEL_READS_FFMPEG: defined for tamsel_media's sources and the tests
# that read FFmpeg's records, in core/CMakeLists.txt alone;
# cmake/tamsel_ffmpeg_key.cmake refuses it anywhere else).
find_path(TAMSEL_FFMPEG_INCLUDE_DIR libavformat/avformat.h HINTS ${FFMPEG_INCLUDE_DIRS} REQUIRED)
set(TAMSEL_FFMPEG_STAND_INS ${PROJECT_BINARY_DIR}/include/ffmpeg_stand_ins)
file(GLOB_RECURSE tamsel_ffmpeg_headers RELATIVE ${TAMSEL_FFMPEG_INCLUDE_DIR}
  ${TAMSEL_FFMPEG_INCLUDE_DIR}/libavcodec/*.h ${TAMSEL_FFMPEG_INCLUDE_DIR}/libavdevice/*.h
  ${TAMSEL_FFMPEG_INCLUDE_DIR}/libavfilter/*.h ${TAMSEL_FFMPEG_INCLUDE_DIR}/libavformat/*.h
  ${TAMSEL_FFMPEG_INCLUDE_DIR}/libavutil/*.h ${TAMSEL_FFMPEG_INCLUDE_DIR}/libpostproc/*.h
  ${TAMSEL_FFMPEG_INCLUDE_DIR}/libswresample/*.h ${TAMSEL_FFMPEG_INCLUDE_DIR}/libswscale/*.h)
# Each stand-in is written only when its text changed: a configure that finds
# them as they were leaves them (and all that includes them) unbuilt.
set(tamsel_ffmpeg_stand_ins "")
foreach(header IN LISTS tamsel_ffmpeg_headers)
  file(CONFIGURE OUTPUT ${TAMSEL_FFMPEG_STAND_INS}/${header} CONTENT "\
#ifndef TAMSEL_READS_FFMPEG
#error \"FFmpeg is tamsel_media's own (core/src/media/): ${header} is read there, and nowhere else\"
#endif
#include_next <${header}>
" @ONLY)
  list(APPEND tamsel_ffmpeg_stand_ins ${TAMSEL_FFMPEG_STAND_INS}/${header})
endforeach()
# The stand-ins of headers FFmpeg no longer has go.
file(GLOB_RECURSE tamsel_old_stand_ins ${TAMSEL_FFMPEG_STAND_INS}/*)
list(REMOVE_ITEM tamsel_old_stand_ins ${tamsel_ffmpeg_stand_ins})
if(tamsel_old_stand_ins)
  file(REMOVE ${tamsel_old_stand_ins})
endif()
