# Installs the build into a scratch prefix and checks what a user gets there: exactly the public
# headers, each of which compiles on its own, and a library that a user project builds against
# through find_package and through pkg-config, with nothing but the installed tree, and that
# passes a read through a test server.
file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)
string(REPLACE "," ";" _public_headers "${PUBLIC_HEADERS}")

# Runs one step; its standard output is left in STEP_OUTPUT.
function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "step failed: ${ARGN}\n${_out}\n${_err}")
  endif()
  set(STEP_OUTPUT "${_out}" PARENT_SCOPE)
endfunction()

# The consumer prints the version, then the SAM line of its called read.
function(expect_consumer_output output route)
  if(NOT output MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\+[^\n]*\nconsumer_read_7\t4\t\\*\t0\t0\t\\*\t\\*\t0\t0\t[ACGT]+\t")
    message(FATAL_ERROR "unexpected consumer output through ${route}: ${output}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix})

set(_include ${_prefix}/${INCLUDEDIR}/seq_relay)
file(GLOB_RECURSE _installed RELATIVE ${_include} ${_include}/*)
list(SORT _installed)
set(_expected ${_public_headers})
list(SORT _expected)
if(NOT _installed STREQUAL _expected)
  message(FATAL_ERROR "installed headers: ${_installed}\nexpected exactly: ${_expected}")
endif()

# One translation unit per public header: each must compile on its own.
foreach(_header IN LISTS _public_headers)
  string(MAKE_C_IDENTIFIER ${_header} _name)
  file(WRITE ${WORK_DIR}/header_checks/${_name}.cpp "#include <${_header}>\n")
endforeach()

run_step(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_CXX_COMPILER=${CXX}
         -DCMAKE_PREFIX_PATH=${_prefix} -DHEADER_CHECKS_DIR=${WORK_DIR}/header_checks)
run_step(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run_step(sh ${SERVER_RUNNER} ${TEST_SERVER} ${WORK_DIR}/build/consumer)
expect_consumer_output("${STEP_OUTPUT}" find_package)

run_step(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${_prefix}/${LIBDIR}/pkgconfig
         pkg-config --cflags --libs seq_relay)
separate_arguments(_flags UNIX_COMMAND "${STEP_OUTPUT}")
run_step(${CXX} -std=c++20 -Wall -Wextra -Werror ${CONSUMER_DIR}/main.cpp ${_flags} -o ${WORK_DIR}/consumer_pc)
run_step(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${_prefix}/${LIBDIR}
         sh ${SERVER_RUNNER} ${TEST_SERVER} ${WORK_DIR}/consumer_pc)
expect_consumer_output("${STEP_OUTPUT}" pkg-config)
