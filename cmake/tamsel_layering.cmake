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
# A folder of a library's own that no library linking it may read: its
# sources compile there and its headers are given to it alone (the media
# library's side over FFmpeg).
function(tamsel_private_folders library)
  foreach(folder IN LISTS ARGN)
    file(REAL_PATH ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder} real_folder)
    set_property(TARGET ${library} APPEND PROPERTY TAMSEL_PRIVATE_FOLDERS ${real_folder})
  endforeach()
endfunction()

# Every folder a library owns: those it shares and its private ones.
function(tamsel_own_folders library out)
  get_target_property(shared ${library} TAMSEL_FOLDERS)
  get_target_property(private ${library} TAMSEL_PRIVATE_FOLDERS)
  set(folders ${shared})
  if(private)
    list(APPEND folders ${private})
  endif()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

function(tamsel_headers library)
  set(root ${PROJECT_BINARY_DIR}/include/${library})
  file(REMOVE_RECURSE ${root})
  set_property(GLOBAL APPEND PROPERTY TAMSEL_LAYERED_LIBRARIES ${library})
  set_property(GLOBAL APPEND PROPERTY TAMSEL_SOURCE_TREES ${CMAKE_CURRENT_SOURCE_DIR}/src)
  foreach(folder IN LISTS ARGN)
    file(REAL_PATH ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder} real_folder)
    set_property(TARGET ${library} APPEND PROPERTY TAMSEL_FOLDERS ${real_folder})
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

# The layering as the build holds it, once every library is known (called at
# the end of the top CMakeLists.txt). The include folders above stop a name
# that isn't there; a quoted include is looked for beside its file first,
# though, where "../" climbs anywhere, and a header outside src/ or a link
# inside it leads anywhere too. So what each compile of a library read is
# checked, whatever the spelling: cmake/tamsel_compile_in_layer.sh, the
# library's compiler launcher, fails the compile when a file of the source
# tree it read (its links resolved) sits in no folder of the library or of
# one it links, directly or through another. And the configure fails on a
# library's source outside its own folders, and on any symbolic link in a
# src/ tree.
find_program(TAMSEL_BASH bash REQUIRED)
set(TAMSEL_LAYERING_GUARD ${CMAKE_CURRENT_LIST_DIR}/tamsel_compile_in_layer.sh)
function(tamsel_hold_layering)
  get_property(libraries GLOBAL PROPERTY TAMSEL_LAYERED_LIBRARIES)
  get_property(trees GLOBAL PROPERTY TAMSEL_SOURCE_TREES)
  list(REMOVE_DUPLICATES trees)
  set(layering ${PROJECT_BINARY_DIR}/layering)
  set(guard ${TAMSEL_LAYERING_GUARD})
  file(REAL_PATH ${PROJECT_SOURCE_DIR} source_root)
  file(REAL_PATH ${PROJECT_BINARY_DIR} build_root)
  set(problems "")

  # No symbolic links in src/: each file there is where it seems to be.
  foreach(tree IN LISTS trees)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${tree}/*)
    foreach(entry IN LISTS entries)
      if(IS_SYMLINK ${entry})
        file(READ_SYMLINK ${entry} target)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${entry})
        string(APPEND problems "  ${shown} is a symbolic link (to ${target}); a source tree holds files and folders only\n")
      endif()
    endforeach()
  endforeach()

  # Which library owns each folder.
  set(owners "")
  foreach(library IN LISTS libraries)
    tamsel_own_folders(${library} folders)
    foreach(folder IN LISTS folders)
      string(APPEND owners "${folder} ${library}\n")
      set("owner_${folder}" ${library})
    endforeach()
  endforeach()
  tamsel_write_if_changed(${layering}/owners.txt "${owners}")

  foreach(library IN LISTS libraries)
    tamsel_own_folders(${library} folders)
    # Each source in one of its library's folders.
    get_target_property(sources ${library} SOURCES)
    get_target_property(source_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      file(REAL_PATH ${path} real)
      cmake_path(GET real PARENT_PATH folder)
      if(NOT folder IN_LIST folders)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${path})
        set(homes "")
        foreach(home IN LISTS folders)
          file(RELATIVE_PATH home ${source_root} ${home})
          list(APPEND homes ${home}/)
        endforeach()
        list(JOIN homes ", " homes)
        string(APPEND problems "  ${shown}, a source of ${library}, is not in its folders (${homes})\n")
      endif()
    endforeach()

    # The folders it may read: its own and those of every library it links,
    # directly or through another (PUBLIC or PRIVATE).
    set(reach ${library})
    set(queue ${library})
    while(queue)
      list(POP_FRONT queue current)
      get_target_property(links ${current} LINK_LIBRARIES)
      foreach(link IN LISTS links)
        if(link IN_LIST libraries AND NOT link IN_LIST reach)
          list(APPEND reach ${link})
          list(APPEND queue ${link})
        endif()
      endforeach()
    endwhile()
    # Its private folders are its own alone.
    set(allowed "")
    foreach(reached IN LISTS reach)
      if(reached STREQUAL library)
        set(reached_folders ${folders})
      else()
        get_target_property(reached_folders ${reached} TAMSEL_FOLDERS)
      endif()
      foreach(folder IN LISTS reached_folders)
        string(APPEND allowed "${folder}\n")
      endforeach()
    endforeach()
    tamsel_write_if_changed(${layering}/${library}.txt "${allowed}")
  endforeach()

  # Every target that compiles a source of a library's folder (the library,
  # and a program or test whose main sits there) compiles through the check,
  # which holds that source to its folder's library; a change of what that
  # library may read, or of the check, compiles the source again.
  set(directories ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(more DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${more})
    get_property(more DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${more})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(layered FALSE)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      if(NOT EXISTS ${path})
        continue()
      endif()
      file(REAL_PATH ${path} real)
      cmake_path(GET real PARENT_PATH folder)
      if(DEFINED "owner_${folder}")
        set(layered TRUE)
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
          ${layering}/${owner_${folder}}.txt ${guard})
      endif()
    endforeach()
    if(layered)
      get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
      if(NOT launcher)
        set(launcher "")
      endif()
      set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${TAMSEL_BASH} ${guard} ${layering} ${source_root}
        ${build_root} -- ${launcher})
    endif()
  endforeach()

  if(problems)
    message(FATAL_ERROR "The layering (cmake/tamsel_layering.cmake) is broken:\n${problems}")
  endif()
endfunction()

# Writes `content` to `file` only when it differs, so that an unchanged
# layering leaves the objects that depend on it built.
function(tamsel_write_if_changed file content)
  file(WRITE ${file}.new "${content}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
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
