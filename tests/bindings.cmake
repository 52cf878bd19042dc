# The Python and C# clients, tested against the shared library and the simulated devices
# (ctest -R bindings, label "bindings"). They load the shared library into another runtime, so
# they run only in plain builds: a sanitizer runtime must come first in a process, which neither
# python3 nor mono arranges.
if(ZORVEL_SANITIZE OR ZORVEL_TSAN OR ZORVEL_FUZZ)
  return()
endif()

# A python3 with pytest: ZORVEL_PYTHON, else Debian's /usr/bin/python3 (python3-pytest), else
# the first python3 on PATH.
set(ZORVEL_PYTHON "" CACHE FILEPATH "python3 with pytest for the binding tests")
set(_zorvel_py "${ZORVEL_PYTHON}")
if(NOT _zorvel_py)
  find_program(_zorvel_pys NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(_zorvel_pyp NAMES python3)
  foreach(candidate ${_zorvel_pys} ${_zorvel_pyp})
    execute_process(COMMAND ${candidate} -c "import pytest" RESULT_VARIABLE rc OUTPUT_QUIET
                    ERROR_QUIET)
    if(rc EQUAL 0)
      set(_zorvel_py ${candidate})
      break()
    endif()
  endforeach()
endif()

if(_zorvel_py)
  file(GLOB ZORVEL_PYTHON_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/tests/test_*.py)
  foreach(file ${ZORVEL_PYTHON_TESTS})
    get_filename_component(name ${file} NAME_WE)
    string(REGEX REPLACE "^test_" "" name ${name})
    # One pytest per file: the library holds one link per process, and ctest runs the files in
    # parallel.
    add_test(NAME bindings.python.${name}
             COMMAND ${_zorvel_py} -m pytest -q -p no:cacheprovider
                     --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${name} ${file}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python)
    set_tests_properties(bindings.python.${name} PROPERTIES LABELS bindings TIMEOUT 300
      ENVIRONMENT "ZORVEL_HIDCORE_LIBRARY=$<TARGET_FILE:ZorvelHidCoreLib>;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
else()
  message(STATUS "binding tests: no python3 with pytest (python3-pytest); the Python tests are not registered")
endif()

find_program(ZORVEL_MCS mcs)
find_program(ZORVEL_MONO mono)
if(ZORVEL_MCS AND ZORVEL_MONO)
  add_executable(zorvel_result_layout ${PROJECT_SOURCE_DIR}/bindings/csharp/result_layout.c)
  target_include_directories(zorvel_result_layout PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(zorvel_result_layout PRIVATE ${ZORVEL_WARNINGS})
  add_test(NAME bindings.csharp.sample
           COMMAND ${PROJECT_SOURCE_DIR}/bindings/csharp/run_test.sh ${ZORVEL_MCS} ${ZORVEL_MONO}
                   $<TARGET_FILE_DIR:ZorvelHidCoreLib> $<TARGET_FILE:zorvel_result_layout>
                   ${CMAKE_CURRENT_BINARY_DIR}/csharp)
  set_tests_properties(bindings.csharp.sample PROPERTIES LABELS bindings TIMEOUT 300)
else()
  message(STATUS "binding tests: no mcs/mono (mono-mcs, mono-runtime); the C# test is not registered")
endif()
