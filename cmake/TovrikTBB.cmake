# Finds oneTBB by one rule, in this order:
#   1. TBB_DIR, when the caller sets it, names the oneTBB to use;
#   2. otherwise the tbb-devel package of the Python environment that runs the
#      build (pip installs it as a build requirement); the installed modules
#      then load libtbb.so.12 from the tbb wheel that pip installs beside them,
#      through a RUNPATH relative to their own location;
#   3. otherwise a oneTBB of the system, found by CMake's own search.
# Defines the target TBB::tbb and sets TOVRIK_TBB_ORIGIN to "python" or
# "system".

# A TBB_DIR that an earlier run of this rule found is not the caller's choice:
# apply the rule again (pip may build this tree in another environment).
if(TBB_DIR AND TBB_DIR STREQUAL TOVRIK_TBB_DIR_FOUND)
  unset(TBB_DIR CACHE)
endif()

set(_tovrik_tbb_python "")
if(NOT TBB_DIR AND Python_EXECUTABLE)
  execute_process(
    COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/tbb_from_python.py
    OUTPUT_VARIABLE _tovrik_tbb_python RESULT_VARIABLE _tovrik_tbb_rc ERROR_QUIET)
  if(NOT _tovrik_tbb_rc EQUAL 0)
    set(_tovrik_tbb_python "")
  endif()
endif()

if(_tovrik_tbb_python)
  list(GET _tovrik_tbb_python 0 _tovrik_tbb_include)
  list(GET _tovrik_tbb_python 1 _tovrik_tbb_library)
  list(GET _tovrik_tbb_python 2 TBB_VERSION)
  add_library(TBB::tbb SHARED IMPORTED)
  set_target_properties(TBB::tbb PROPERTIES
    IMPORTED_LOCATION ${_tovrik_tbb_library}
    IMPORTED_SONAME libtbb.so.12
    INTERFACE_INCLUDE_DIRECTORIES ${_tovrik_tbb_include})
  set(TOVRIK_TBB_ORIGIN python)
  message(STATUS "oneTBB ${TBB_VERSION} from the Python environment: ${_tovrik_tbb_library}")
else()
  set(_tovrik_tbb_given "${TBB_DIR}")
  find_package(TBB COMPONENTS tbb)
  if(NOT TBB_FOUND)
    message(FATAL_ERROR
      "oneTBB was not found. pip install . brings it from PyPI (tbb-devel); for a "
      "build without pip, install it into the Python environment that runs CMake "
      "(python -m pip install tbb-devel), or install a system oneTBB (for example "
      "apt-get install libtbb-dev), or set TBB_DIR to the directory of its TBBConfig.cmake.")
  endif()
  if(NOT _tovrik_tbb_given)
    set(TOVRIK_TBB_DIR_FOUND "${TBB_DIR}" CACHE INTERNAL "TBB_DIR as found by the oneTBB rule")
  endif()
  set(TOVRIK_TBB_ORIGIN system)
  message(STATUS "oneTBB ${TBB_VERSION} from the system: ${TBB_DIR}")
endif()
