# tarnis_add_module(<target> PACKAGE <dotted.package> SOURCES ... [STRINGS <file>] [LIBS ...] [NO_INSTALL])
#
# One interpreter extension module.  Its file lands in the staged package
# tree under the package's folder and is installed there.  STRINGS names the
# module's string-constant list; the build turns it into module_strings.h
# (the Pressel-compressed table and the index constants) for the sources.
function(tarnis_add_module target)
  cmake_parse_arguments(M "NO_INSTALL" "PACKAGE;STRINGS;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." "/" pkgdir "${M_PACKAGE}")
  if(NOT M_OUTPUT_NAME)
    set(M_OUTPUT_NAME ${target})
  endif()
  foreach(src ${M_SOURCES})
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      message(FATAL_ERROR "${target}: source file ${src} is missing")
    endif()
  endforeach()
  Python_add_library(${target} MODULE WITH_SOABI ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${M_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY "${TARNIS_STAGE}/${pkgdir}")
  target_link_libraries(${target} PRIVATE tarnis_runtime ${M_LIBS})
  if(M_PACKAGE)
    set(dotted "${M_PACKAGE}.${M_OUTPUT_NAME}")
  else()
    set(dotted "${M_OUTPUT_NAME}")
  endif()
  target_compile_definitions(${target} PRIVATE TARNIS_MODULE_DOTTED_NAME="${dotted}")

  set(gendir "${CMAKE_CURRENT_BINARY_DIR}/${target}_gen")
  set(header "${gendir}/module_strings.h")
  if(M_STRINGS)
    get_filename_component(strings "${M_STRINGS}" ABSOLUTE)
  else()
    set(strings "${gendir}/empty_strings.txt")
    # Written once: rewriting it at every configure would make its header, and
    # every source that includes it, out of date.
    if(NOT EXISTS "${strings}")
      file(WRITE "${strings}" "")
    endif()
  endif()
  add_custom_command(OUTPUT "${header}"
    COMMAND tarnis_strtab "${strings}" "${header}"
    DEPENDS tarnis_strtab "${strings}"
    COMMENT "String table of ${dotted}")
  target_sources(${target} PRIVATE "${header}")
  target_include_directories(${target} PRIVATE "${gendir}")
  if(NOT M_NO_INSTALL)
    install(TARGETS ${target} LIBRARY DESTINATION "${pkgdir}")
  endif()
endfunction()

# Copies python/ (the pure-interpreter parts of the packages) into the stage,
# file by file, so that a build with nothing changed has nothing to do (the
# build tool's dry run says so).  A file added or removed changes its folder,
# and the folders are configure dependencies: the list is made again then.
function(tarnis_stage_python_tree)
  set(src "${PROJECT_SOURCE_DIR}/python")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${src}" "${src}/*")
  list(FILTER entries EXCLUDE REGEX "(^|/)__pycache__(/|$)")
  set(folders "${src}")
  set(staged)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${src}/${entry}")
      list(APPEND folders "${src}/${entry}")
    else()
      add_custom_command(OUTPUT "${TARNIS_STAGE}/${entry}"
        COMMAND ${CMAKE_COMMAND} -E copy "${src}/${entry}" "${TARNIS_STAGE}/${entry}"
        DEPENDS "${src}/${entry}")
      list(APPEND staged "${TARNIS_STAGE}/${entry}")
    endif()
  endforeach()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folders})
  add_custom_target(tarnis_stage_python ALL DEPENDS ${staged})
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/" DESTINATION "."
          PATTERN "__pycache__" EXCLUDE)
endfunction()
