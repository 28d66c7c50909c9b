# tovrik_python_module(<target> NAME <name> DESTINATION <dir> SOURCES <src>...)
#
# A CPython extension over the limited interface of 3.10 (one abi3 build for
# every later interpreter), linked with the core library:
#   - the file <name>.abi3.so, installed in <dir> of the wheel ("." for the
#     top of site-packages, "tovrik_lab" for the companion package);
#   - PyInit_<name> is the only symbol it exports;
#   - its RUNPATH finds oneTBB where the rule of TovrikTBB.cmake says: with
#     oneTBB from PyPI, the tbb wheel's lib/ of the same environment, counted
#     from the module's own location (site-packages is <prefix>/lib*/pythonX.Y/
#     site-packages and the tbb wheel installs into <prefix>/lib); with a
#     system oneTBB, its library directory unless that is a default one;
#   - with TOVRIK_PORTABLE, the glibc and libstdc++ symbols it imports are
#     those of glibc 2.28 and GCC 8 (cmake/portable);
#   - in the build tree it lands in python/<dir>, beside links to the Python
#     files of <dir> in the checkout, so that PYTHONPATH=<build>/python
#     imports the development build of every package as the wheel lays it out.
function(tovrik_python_module target)
  cmake_parse_arguments(ARG "" "NAME;DESTINATION" "SOURCES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_DESTINATION OR NOT ARG_SOURCES)
    message(FATAL_ERROR "tovrik_python_module(${target}): NAME, DESTINATION and SOURCES are required")
  endif()

  add_library(${target} MODULE ${ARG_SOURCES})
  target_compile_definitions(${target} PRIVATE Py_LIMITED_API=0x030A0000)
  target_include_directories(${target} PRIVATE ${Python_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE tovrik_core)

  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map)
  file(WRITE ${exports} "{\n  global: PyInit_${ARG_NAME};\n  local: *;\n};\n")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_NAME} PREFIX "" SUFFIX ".abi3.so" LINK_DEPENDS ${exports})
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports} -Wl,--enable-new-dtags)

  if(TOVRIK_TBB_ORIGIN STREQUAL "python")
    # Directories from the module up to site-packages, then three more up to
    # the environment's prefix.
    set(up "")
    if(NOT ARG_DESTINATION STREQUAL ".")
      string(REPLACE "/" ";" parts "${ARG_DESTINATION}")
      foreach(part IN LISTS parts)
        string(APPEND up "../")
      endforeach()
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}../../../lib")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
  endif()

  if(TOVRIK_PORTABLE)
    target_sources(${target} PRIVATE ${TOVRIK_CMAKE_DIR}/portable/compat.cpp)
    target_link_options(${target} PRIVATE -Wl,--wrap=log
                        -Wl,--push-state,--no-as-needed -l:libdl.so.2 -Wl,--pop-state)
  endif()

  set(mirror ${PROJECT_BINARY_DIR}/python/${ARG_DESTINATION})
  set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${mirror})
  set(package ${PROJECT_SOURCE_DIR}/python/${ARG_DESTINATION})
  if(NOT ARG_DESTINATION STREQUAL "." AND IS_DIRECTORY ${package})
    file(GLOB_RECURSE files RELATIVE ${package} CONFIGURE_DEPENDS
         ${package}/*.py ${package}/*.pyi ${package}/py.typed)
    foreach(file IN LISTS files)
      get_filename_component(dir ${mirror}/${file} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${package}/${file} ${mirror}/${file} SYMBOLIC)
    endforeach()
  endif()

  install(TARGETS ${target} LIBRARY DESTINATION ${ARG_DESTINATION})
endfunction()
