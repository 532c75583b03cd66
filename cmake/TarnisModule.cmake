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
    file(WRITE "${strings}" "")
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

# Copies python/ (the pure-interpreter parts of the packages) into the stage.
function(tarnis_stage_python_tree)
  add_custom_target(tarnis_stage_python ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory_if_different
            "${PROJECT_SOURCE_DIR}/python" "${TARNIS_STAGE}"
    COMMENT "Staging the package tree")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/" DESTINATION "."
          PATTERN "__pycache__" EXCLUDE)
endfunction()
