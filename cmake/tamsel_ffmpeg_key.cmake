# TAMSEL_READS_FFMPEG, the key that opens FFmpeg's headers
# (cmake/tamsel_layering.cmake), is core/CMakeLists.txt's to set: on
# tamsel_media and on the test programs that read FFmpeg's records (the core
# tests, the x264 analysis fuzzer), as a definition of their own, never one
# they pass on. tamsel_check_ffmpeg_key(),
# called once every folder is read, stops the configure when the key is set
# anywhere else, and names each place: a folder's definitions, options or
# compiler flags, a target's definitions or options (its own or those it
# passes on, imported targets too), a source file's. A configure that stops
# can't be skipped, as a script could.
function(tamsel_check_ffmpeg_key)
  set(key TAMSEL_READS_FFMPEG)
  set(allowed ${PROJECT_SOURCE_DIR}/core)
  set(allowed_targets tamsel_media tamsel_core_tests tamsel_fuzz_x264_analysis)
  set(places "")
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(below DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${below})
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE where)
    if(where STREQUAL ".")
      set(where "CMakeLists.txt")
    else()
      set(where "${where}/CMakeLists.txt")
    endif()

    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_property(values DIRECTORY ${dir} PROPERTY ${property})
      if(values MATCHES "${key}")
        list(APPEND places "${where}: the folder's ${property}")
      endif()
    endforeach()
    foreach(variable CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_CXX_FLAGS_DEBUG CMAKE_CXX_FLAGS_RELEASE
                     CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL CMAKE_C_FLAGS_DEBUG
                     CMAKE_C_FLAGS_RELEASE CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_C_FLAGS_MINSIZEREL)
      get_directory_property(value DIRECTORY ${dir} DEFINITION ${variable})
      if(value MATCHES "${key}")
        list(APPEND places "${where}: ${variable}")
      endif()
    endforeach()

    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(imported DIRECTORY ${dir} PROPERTY IMPORTED_TARGETS)
    foreach(target IN LISTS targets imported)
      foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INTERFACE_COMPILE_DEFINITIONS
                       INTERFACE_COMPILE_OPTIONS)
        get_target_property(values ${target} ${property})
        if(values MATCHES "${key}" AND NOT (dir STREQUAL allowed AND target IN_LIST allowed_targets
                                            AND property STREQUAL "COMPILE_DEFINITIONS"))
          list(APPEND places "${where}: target ${target}, ${property}")
        endif()
      endforeach()
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(target_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_dir})
        foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS)
          get_property(values SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY ${property})
          if(values MATCHES "${key}")
            cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
            list(APPEND places "${where}: ${source} (of target ${target}), ${property}")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endwhile()

  if(places)
    list(JOIN places "\n  " list)
    message(FATAL_ERROR "${key}, the key to FFmpeg's headers, is set only in core/CMakeLists.txt, on tamsel_media "
      "and the test programs that read FFmpeg's records (FFmpeg is the media library's). It is set here too:\n"
      "  ${list}")
  endif()
endfunction()
